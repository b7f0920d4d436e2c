/*
 * Scans the text once, tracking the depth and whether it is inside a string.
 */
#include "base/json_depth.h"

namespace base {

bool JsonNestingWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // One character is skipped after a backslash, so the second of two backslashes does not
      // escape a following quote.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      if (--depth == 0) return true;  // the first top-level value is complete
    }
  }
  return true;
}

}  // namespace base
