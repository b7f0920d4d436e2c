#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Whether the arrays and objects of a JSON text nest at most `limit` levels. Counted on the
// text, without parsing (brackets inside strings are skipped), so that a hostile document is
// refused before a parser builds it and before recursive copies, comparisons or dumps of the
// value could exhaust the stack. The count ends with the first top-level array or object:
// text after it is not examined. Malformed text is left for the parser to refuse.
bool JsonNestingWithin(std::string_view text, size_t limit);

}  // namespace base
