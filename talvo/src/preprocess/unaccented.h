#pragma once

#include <optional>

namespace talvo::preprocess {

// The plain ASCII letter of an accented letter that none of the five languages writes
// (e.g. U+0159 gives 'r'); the languages' own letters (é, ñ, ü, ...) have none.
std::optional<char32_t> unaccented(char32_t c);

}  // namespace talvo::preprocess
