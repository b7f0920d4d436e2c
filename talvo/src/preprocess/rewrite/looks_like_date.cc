#include "preprocess/rewrite/looks_like_date.h"

namespace talvo::preprocess::rewrite::looks_like_date {
namespace {

// The value of one or two ASCII digits, or -1.
int SmallNumber(std::string_view s) {
  if (s.empty() || s.size() > 2) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

bool day_month(std::string_view a, std::string_view b) {
  const int x = SmallNumber(a), y = SmallNumber(b);
  if (x < 1 || x > 31 || y < 1) return false;
  return y <= 12 || (x <= 12 && y <= 31);
}

}  // namespace talvo::preprocess::rewrite::looks_like_date
