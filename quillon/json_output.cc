/*
 * Writes the response record as JSON, checking the path first so that a refused one leaves the
 * stream untouched.
 */
#include <string>

#include "base/json_quote.h"
#include "base/utf8.h"
#include "quillon.h"

namespace quillon {

Status writeAppGroupContainerResponse(std::ostream& output,
                                      const appGroupContainerResponse& response) {
  if (!base::IsValidUtf8(response.Value)) {
    return base::Unexpected(std::string("App Group container path is not valid UTF-8"));
  }
  output << "{\"value\":" << base::JsonQuote(response.Value) << "}\n";
  // Flushing before the state check lets a failed write of buffered text be reported.
  output.flush();
  if (!output) return base::Unexpected(std::string("failed to write App Group container path"));
  return {};
}

}  // namespace quillon
