#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/lang.h"

// English abbreviations: titles, ranks, months, weekdays and a few common short forms.
namespace talvo::preprocess::rewrite::abbreviations {

// The expansion of an abbreviation, its ending period consumed, the rest of the sentence
// punctuation kept ("Sept.," -> "September,"); English only.
std::optional<std::string> abbreviations(std::string_view word, Lang lang);

// "Lt" followed by "Col" (with any punctuation) -> "Lieutenant Colonel", two words; English only.
std::optional<std::pair<std::string, std::size_t>> ranks(std::span<const std::string_view> words,
                                                         Lang lang);

}  // namespace talvo::preprocess::rewrite::abbreviations
