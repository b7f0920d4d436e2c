#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "preprocess/lang.h"

// English words stretched for emphasis ("sooo", "heyyy!").
namespace talvo::preprocess::rewrite::elongations {

// Shrinks every run of three or more of the same vowel-like letter (a e i o u y h w) to one;
// declines acronyms, words with other characters and words with no such run. English only.
std::optional<std::string> elongations(std::string_view word, Lang lang);

}  // namespace talvo::preprocess::rewrite::elongations
