#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preprocess/lang.h"

// Web addresses read aloud: "demo.io" -> "demo dot I-O". A word counts as an address only when
// its last domain label is a real top-level domain.
namespace talvo::preprocess::rewrite::urls {

std::optional<std::string> urls(std::string_view word, Lang lang);

// Appends the spoken pieces of a label or path to `out`: '-' and '/' as their words, each ASCII
// digit itself, each run of other characters through spell_short.
void speak(std::string_view piece, const SymbolWords& words, std::vector<std::string>& out);

}  // namespace talvo::preprocess::rewrite::urls
