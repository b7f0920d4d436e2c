#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/lang.h"

// Numbers read so that no digit string stays long: scale words for thousands and more, spoken
// decimal marks and signs, ranges, and digit groups spelled digit by digit.
namespace talvo::preprocess::rewrite::numbers {

// The spoken form of a number word and the sentence punctuation after it: below 1000 and the
// years 1900-2099 as digits, larger values with scale words ("1 million 234 thousand 567"),
// fractions with the decimal word, a sign with the minus word. Declines leading zeros, any
// other tail, and values above 999 999 999 999.
std::optional<std::pair<std::string, std::string_view>> number_words(std::string_view text,
                                                                     Lang lang);

// Each ASCII digit as its word, '-' dropped, any other character kept; pieces joined with single
// spaces ("A12" -> "A one two").
std::string spell(std::string_view text, Lang lang);

// One word: spelled leading-zero numbers, ranges ("10-20" -> "10 to 20"), Spanish ordinals,
// number_words, and a number before a hyphenated word ("1000-year-old").
std::optional<std::string> numbers(std::string_view word, Lang lang);

// Runs of digit groups written with spaces (phone numbers, codes), spelled group by group:
// (text, groups consumed).
std::optional<std::pair<std::string, std::size_t>> digit_run(
    std::span<const std::string_view> words, Lang lang);

// The number of words from the first on that are year groups ("1999 2000 2001") as digit_run
// reads its groups (ending after one with punctuation). When digit_run declines a run of three
// or more, it declines at each later word of the run too, so the word pass skips them.
std::size_t year_run(std::span<const std::string_view> words);

// "ends in -4321" after "ends"/"ended"/"ending": the digits spelled, two words consumed.
std::optional<std::pair<std::string, std::size_t>> ending_in(
    std::string_view previous, std::span<const std::string_view> words, Lang lang);

}  // namespace talvo::preprocess::rewrite::numbers
