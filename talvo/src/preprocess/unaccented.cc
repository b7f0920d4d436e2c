/*
 * Maps an accented code point to its base letter by binary search in a static table, which works
 * only while the table stays sorted by `accented`.
 */
#include "preprocess/unaccented.h"

#include <algorithm>
#include <iterator>

namespace talvo::preprocess {
namespace {

struct AccentPair {
  char32_t accented;
  char base;
};

// Sorted by code point; made by talvo/scripts/gen_accent_table.
constexpr AccentPair kAccents[] = {
#include "preprocess/accent_table.inc"
};

static_assert(std::size(kAccents) == 442);

}  // namespace

std::optional<char32_t> unaccented(char32_t c) {
  if (c < std::begin(kAccents)->accented || c > std::prev(std::end(kAccents))->accented) {
    return std::nullopt;
  }
  const AccentPair* it =
      std::lower_bound(std::begin(kAccents), std::end(kAccents), c,
                       [](const AccentPair& p, char32_t key) { return p.accented < key; });
  // lower_bound yields the first entry not below `c`, which may be a larger code point, so
  // equality must still be checked.
  if (it == std::end(kAccents) || it->accented != c) return std::nullopt;
  return static_cast<char32_t>(it->base);
}

}  // namespace talvo::preprocess
