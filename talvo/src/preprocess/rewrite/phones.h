#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "preprocess/lang.h"

// Phone numbers written as one word, international ("+33612345678") or national
// ("0612345678"), read in the grouping customary for the country.
namespace talvo::preprocess::rewrite::phones {

std::optional<std::string> phones(std::string_view word, Lang lang);

// Cuts `digits` into groups (the k-th taking sizes[k], later ones `default_size`; a short last
// group is kept), digits joined by '-' when `dashed` (English then says "zero" for '0'), groups
// joined by spaces.
std::string group(std::string_view digits, std::span<const std::size_t> sizes,
                  std::size_t default_size, bool dashed, Lang lang);

// British grouping: 2+4+4 for numbers whose first digit after an optional '0' is '2', else 3+3+4.
std::string uk(std::string_view digits, Lang lang);

// German grouping by the area code after an optional '0': mobile, city or other.
std::string de(std::string_view digits, Lang lang);

}  // namespace talvo::preprocess::rewrite::phones
