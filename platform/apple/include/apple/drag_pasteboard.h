#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The system's drag pasteboard (read from any thread).
namespace apple::appkit {

std::int64_t DragPasteboardChangeCount();

// The absolute string of the file URL the pasteboard holds.
std::optional<std::string> DragPasteboardFileUrl();

// The string of pasteboard type `type` (UTF-8).
std::optional<std::string> DragPasteboardString(std::string_view type);

// The data of pasteboard type `type` (a type identifier).
std::optional<std::string> DragPasteboardData(std::string_view type);

}  // namespace apple::appkit
