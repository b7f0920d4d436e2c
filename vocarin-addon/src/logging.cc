/*
 * Prints through %s, so percent signs in a line stay literal.
 */
#include "logging.h"

#include <cstdio>

namespace vocarin_addon {

void LogLine(const std::string& line) {
  std::fprintf(stderr, "[Vocarin bindings] %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace vocarin_addon
