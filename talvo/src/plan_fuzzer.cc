// Planning arbitrary text: the first byte picks the language (or none) and the fitting limit,
// the rest is the text, planned with the word-level fixture tokenizer and then fitted. Planning
// may refuse only an empty text or what the tokenizer refuses (ill-formed UTF-8); fitting may
// refuse only a piece over the limit; and cutting must lose no character of the planned chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "plan.h"
#include "preprocess/unicode.h"
#include "tok/tok.h"

namespace {

using talvo::preprocess::Lang;
using talvo::preprocess::Normalize;

const talvo::tok::Tok& Tokenizer() {
  static const talvo::tok::Tok tok = [] {
    auto t = talvo::tok::Tok::open(TALVO_PLAN_WORDS_TOKENIZER);
    if (!t) std::abort();
    return std::move(*t);
  }();
  return tok;
}

// The text of the chunks without white space, which cutting may move but never drop.
std::string Letters(const std::vector<talvo::plan::Chunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    for (std::string_view w : talvo::preprocess::unicode::split_whitespace(c.text)) out += w;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int pick = data[0] % 6;
  Normalize normalize;
  if (pick < 5) normalize = Normalize{Normalize::kAll, Lang(static_cast<Lang::Value>(pick))};
  const std::size_t limit = 1 + data[0] / 6 % 40;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto& tok = Tokenizer();
  auto planned = talvo::plan::chunks(tok, text, normalize, 50, 12.5);
  if (!planned) {
    const auto& e = planned.error();
    if (!e.is<talvo::error::Error::Tensor>() &&
        e.to_string() != "nothing to synthesize: the text is empty") {
      std::abort();
    }
    return 0;
  }
  for (const auto& c : *planned) {
    if (c.text.empty() || c.max_frames == 0) std::abort();
  }
  const std::string before = Letters(*planned);
  auto cut = talvo::plan::fit_with_word_limit(*planned, limit, limit, tok, 12.5);
  if (!cut || Letters(*cut) != before) std::abort();
  auto fitted = talvo::plan::fit_or_error(std::move(*planned), limit, tok, 12.5);
  if (!fitted && !fitted.error().to_string().starts_with("a text chunk is ")) std::abort();
  return 0;
}
