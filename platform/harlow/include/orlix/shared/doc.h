#pragma once

#include <cstdint>
#include <string>

namespace orlix::shared {

// A document handed to the retrieval engine.
struct StandardDoc {
  std::string doc_id;
  std::string text;
};

// The engine's answer to an upload.
struct DocHandle {
  std::string doc_id;
  std::uint64_t size_bytes = 0;
};

// A passage of a document with its position (lines and bytes count from 0, ends exclusive).
struct CitedText {
  std::int32_t start_line_number = 0;
  std::int32_t end_line_number = 0;
  std::int32_t start_char_number = 0;
  std::int32_t end_char_number = 0;
  std::string text;
};

}  // namespace orlix::shared
