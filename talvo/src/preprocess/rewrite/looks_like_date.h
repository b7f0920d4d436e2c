#pragma once

#include <string_view>

namespace talvo::preprocess::rewrite::looks_like_date {

// True when `a` and `b` are each one or two ASCII digits that can be a day and a month in one
// order or the other: `a` 1 to 31, `b` at least 1, and `b` at most 12 or (`a` at most 12 and
// `b` at most 31).
bool day_month(std::string_view a, std::string_view b);

}  // namespace talvo::preprocess::rewrite::looks_like_date
