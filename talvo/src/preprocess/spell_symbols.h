#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "preprocess/lang.h"

namespace talvo::preprocess {

// The fallback for a word no rewriter took: "and/or," -> "and or," (letter words, no units),
// '+' and '@' spoken ("A++" -> "A plus plus"); the pieces of a changed word are offered to the
// word rewriters again ("+5" -> "plus 5" -> numbers). Any other word is returned as it is.
std::string spell_symbols(std::string_view word, Lang lang, uint32_t flags);

}  // namespace talvo::preprocess
