#include <cstdio>
#include <string>

#include "quillon.h"
#include "base/utf8.h"

namespace quillon {

namespace {

// A JSON string: quote, backslash and U+0000-U+001F escaped, everything else as it is.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Status writeAppGroupContainerResponse(std::ostream& output,
                                      const appGroupContainerResponse& response) {
  if (!base::IsValidUtf8(response.Value)) {
    return base::Unexpected(std::string("App Group container path is not valid UTF-8"));
  }
  output << "{\"value\":" << JsonString(response.Value) << "}\n";
  output.flush();
  if (!output) return base::Unexpected(std::string("failed to write App Group container path"));
  return {};
}

}  // namespace quillon
