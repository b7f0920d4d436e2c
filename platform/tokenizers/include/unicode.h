#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Code-point helpers over ICU, used to classify the characters a vocabulary can produce.

// Properties of one code point that vocabulary analysis needs.
struct codepoint_flags {
  bool is_whitespace = false;   // Unicode White_Space property
  bool is_punctuation = false;  // general category P (Pc, Pd, Ps, Pe, Pi, Pf, Po)
};

// The code points of `utf8`. Throws std::invalid_argument on malformed UTF-8 (truncated or
// overlong sequences, surrogates, values past U+10FFFF).
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string& utf8);

codepoint_flags unicode_cpt_flags(uint32_t cp);

// The UTF-8 encoding of `cp`. Throws std::invalid_argument for a surrogate or a value past
// U+10FFFF.
std::string unicode_cpt_to_utf8(uint32_t cp);
