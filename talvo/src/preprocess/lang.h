#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "error.h"

namespace talvo::preprocess {

// Spoken names of eight symbols in one language.
struct SymbolWords {
  std::string_view at, plus, equals, colon, slash, dash, dot, underscore;
};

// The remaining words of the character pass in one language. Templates hold "{}" gaps.
struct CharWords {
  std::string_view number_sign;
  std::string_view plus_minus;
  std::string_view love;
  std::string_view about;
  std::string_view star;
  std::string_view degree_one;
  std::string_view degree_other;
  std::string_view squared;  // empty: the language says the exponent template instead
  std::string_view cubed;
  std::string_view power;         // "{}": the exponent
  std::string_view stars;         // "{}": the rating
  std::string_view stars_out_of;  // "{}": the rating, then the total
  std::string_view half_star;     // "{}": the whole stars
};

// The five normalisation languages; the value is the row of every per-language table.
class Lang {
 public:
  enum Value : uint8_t { En = 0, Fr = 1, De = 2, Es = 3, Pt = 4 };

  constexpr Lang(Value v) : v_(v) {}
  constexpr Value value() const { return v_; }
  constexpr bool operator==(const Lang&) const = default;

  // Trims surrounding whitespace, lower-cases, and accepts "en", "fr", "de", "es", "pt".
  static base::Expected<Lang, error::Error> from_str(std::string_view text);

  // The two-letter code.
  std::string_view code() const;
  // The word spoken for a mathematical symbol such as U+00D7, if the symbol has one.
  std::optional<std::string_view> symbol(char32_t c) const;
  // The name of a Greek letter (unaccented, either case); capitalised in German.
  std::optional<std::string> greek(char32_t c) const;
  const SymbolWords& symbol_words() const;
  const CharWords& char_words() const;

 private:
  Value v_;
};

}  // namespace talvo::preprocess
