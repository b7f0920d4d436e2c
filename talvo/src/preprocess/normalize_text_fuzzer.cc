// normalize_text over arbitrary bytes: the first byte picks the language and the flag set (all
// rewriters, none, or the ten bits of the second and third bytes), the rest is the text. The
// result must be well-formed UTF-8 and normalising must never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "preprocess/normalize.h"
#include "preprocess/unicode.h"

namespace {

using talvo::preprocess::Lang;
using talvo::preprocess::Normalize;

bool WellFormed(const std::string& s) {
  return talvo::preprocess::unicode::encode_utf8(talvo::preprocess::unicode::decode_utf8(s)) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Lang lang(static_cast<Lang::Value>(data[0] % 5));
  uint32_t flags = Normalize::kAll;
  if ((data[0] / 5) % 3 == 1) flags = 0;
  if ((data[0] / 5) % 3 == 2) {
    flags =
        (static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8) & Normalize::kAll;
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string out = talvo::preprocess::normalize_text(text, lang, flags);
  if (!WellFormed(out)) std::abort();
  const std::string again = Normalize{flags, lang}.apply(std::string(text));
  if (again != out) std::abort();
  return 0;
}
