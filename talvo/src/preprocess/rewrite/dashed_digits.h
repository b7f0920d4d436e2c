#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "preprocess/lang.h"

// Identifiers of digit groups joined by '-' or '_' ("555-123-4567", "12_34_56"), read group by
// group; long groups digit by digit. Date-shaped words are left alone.
namespace talvo::preprocess::rewrite::dashed_digits {

std::optional<std::string> dashed_digits(std::string_view word, Lang lang);

}  // namespace talvo::preprocess::rewrite::dashed_digits
