#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/lang.h"

// Amounts with a currency symbol read as words with the currency's name in the shape of each
// language ("$1.05" -> "1 dollar and 5 cents", "5000000€" -> "5 millions d'euros" in French).
namespace talvo::preprocess::rewrite::currency {

enum class Currency { Dollar, Euro, Pound, Yen, Cent, Real };

// (singular, plural) of a currency's name.
std::pair<std::string_view, std::string_view> name(Currency currency, Lang lang);

// The currency written at the start (or, failing that, at the end) of a word's core, and the
// amount: "$5" and "5€" -> (Dollar, "5"), (Euro, "5"); "R$5" -> (Real, "5") in Portuguese.
std::optional<std::pair<Currency, std::string_view>> split_symbol(std::string_view core, Lang lang);

// "{words} {name}", or with "de"/"d'" where the language puts it after a scale word
// ("5 millions d'euros", "1 millón de dólares").
std::string with_name(std::string_view words, std::string_view name, Lang lang);

// number_words of the amount (no punctuation after it), the scale word and the plural name:
// ("5", "million", Dollar) -> "5 million dollars".
std::optional<std::string> with_scale(std::string_view amount, std::string_view scale_word,
                                      Currency currency, Lang lang);

// One word with a currency symbol; English scale suffixes ("$5m"), cents in English and French.
std::optional<std::string> currency(std::string_view word, Lang lang);

// A currency amount followed by a scale word ("$5 million." -> "5 million dollars."): two words.
std::optional<std::pair<std::string, std::size_t>> scaled(std::span<const std::string_view> words,
                                                          Lang lang);

}  // namespace talvo::preprocess::rewrite::currency
