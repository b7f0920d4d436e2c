#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/lang.h"

// The word pass of text normalisation and the word functions its rewriters share.
namespace talvo::preprocess::rewrite {

// Splits at every ' ', lets the multi-word rewriters claim runs of words, rewrites each other
// word with the first single-word rewriter that takes it (else spells its symbols), and joins
// the results with single spaces.
std::string rewrite_text(std::string_view text, Lang lang, uint32_t flags);

// The first enabled single-word rewriter's text for the word, or none when all decline.
std::optional<std::string> rewrite_word(std::string_view word, Lang lang, uint32_t flags);

// One of the sentence punctuation characters "!?.:,;" or U+2026.
bool is_sentence_punctuation(char32_t c);

// (core, suffix): the suffix is the longest tail of sentence punctuation; both view `word`.
std::pair<std::string_view, std::string_view> split_suffix(std::string_view word);

// The text itself when it is all sentence punctuation (the empty text included), else none.
std::optional<std::string_view> suffix(std::string_view text);

// A two-byte ASCII word as its two characters joined by '-' and upper-cased ("ok" -> "O-K"),
// "www"/"WWW" as "W-W-W"; any other word comes back as it is (moved, not copied).
std::string spell_short(std::string word);

}  // namespace talvo::preprocess::rewrite
