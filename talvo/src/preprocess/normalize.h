#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "preprocess/lang.h"

namespace talvo::preprocess {

// Text-normalisation settings: which word rewriters run, and the language (none: the text is
// not normalised at all). A small value, copied freely.
struct Normalize {
  static constexpr uint32_t kNumbers = 0x001;
  static constexpr uint32_t kCurrency = 0x002;
  static constexpr uint32_t kDashedDigits = 0x004;
  static constexpr uint32_t kEmails = 0x008;
  static constexpr uint32_t kUrls = 0x010;
  static constexpr uint32_t kAbbreviations = 0x020;
  static constexpr uint32_t kElongations = 0x040;
  static constexpr uint32_t kPhones = 0x080;
  static constexpr uint32_t kTimes = 0x100;
  static constexpr uint32_t kDates = 0x200;
  static constexpr uint32_t kAll = 0x3FF;

  uint32_t flags = 0;
  std::optional<Lang> lang;

  // Without a language the text comes back as it is (moved, not copied); otherwise
  // normalize_text(text, lang, flags).
  std::string apply(std::string text) const;

  // "text is normalized as <code>, but the model was trained for <list>" when a language is set,
  // the model's list is not empty and does not hold the language's code; else nothing.
  std::optional<std::string> language_warning(std::span<const std::string> model_languages) const;
};

// The character pass, then the word pass (rewrite_text) and the final trim of closing quotes.
// Accepts any bytes (ill-formed UTF-8 reads as U+FFFD) and never fails.
std::string normalize_text(std::string_view text, Lang lang, uint32_t flags);

// The number of three-digit groups, each but the last followed by one whitespace character, at
// the start of `ahead` (the text right after a French thousands separator); 0 when a digit run
// of another length comes first. Looks at no more than 64 characters.
std::size_t thousands_groups(std::u32string_view ahead);

}  // namespace talvo::preprocess
