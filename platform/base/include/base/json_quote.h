#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` as a JSON string literal: the quote, the backslash and U+0000-U+001F escaped (the
// short forms where JSON has them), every other byte as it is. The caller decides whether the
// bytes must be valid UTF-8.
std::string JsonQuote(std::string_view text);

}  // namespace base
