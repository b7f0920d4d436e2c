#pragma once

#include <optional>
#include <string>
#include <string_view>

// Numeric dates with slashes: "12/25" -> "12-25", "25/12/2024." -> "25-12 2024.". The values
// are not checked.
namespace talvo::preprocess::rewrite::dates {

std::optional<std::string> dates(std::string_view word);

}  // namespace talvo::preprocess::rewrite::dates
