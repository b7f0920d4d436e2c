#include "preprocess/rewrite/tlds.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "preprocess/unicode.h"

namespace talvo::preprocess::rewrite::tlds {
namespace {

constexpr std::string_view kTlds[] = {
#include "preprocess/rewrite/tlds_table.inc"
};
static_assert(std::size(kTlds) == 1438);

// The longest entry; anything longer cannot match and is not upper-cased.
constexpr std::size_t kLongest = [] {
  std::size_t n = 0;
  for (std::string_view t : kTlds) n = std::max(n, t.size());
  return n;
}();

}  // namespace

bool is_tld(std::string_view label) {
  if (label.empty() || label.size() > 4 * kLongest) return false;
  const std::string upper = unicode::to_upper(label);
  return std::binary_search(std::begin(kTlds), std::end(kTlds), std::string_view(upper));
}

}  // namespace talvo::preprocess::rewrite::tlds
