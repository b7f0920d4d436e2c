/*
 * Adapts the Hugging Face tokenizer to the project's interface, turning the library's errors into
 * wrapped tensor errors. Only `open` attaches a path.
 */
#include "tok/tok.h"

#include "log.h"

namespace talvo::tok {

tensor::Result<Tok> Tok::open(const std::string& path) {
  const log::Field fields[] = {{"path", path}};
  // Logged before the load, so a failed attempt leaves a record too.
  log::emit(log::Level::kInfo, "talvo::tok", "loading Hugging Face tokenizer", fields);
  auto loaded = hf_tokenizers::Tokenizer::FromFile(path);
  if (!loaded) {
    return base::Unexpected(tensor::Error::Wrapped(std::move(loaded).error()).WithPath(path));
  }
  return Tok(std::move(*loaded));
}

tensor::Result<std::vector<uint32_t>> Tok::encode(std::string_view text) const {
  // With false here, a post-processor's start and end markers stay out of the ids.
  auto ids = inner_->Encode(text, /*add_special_tokens=*/false);
  if (!ids) return base::Unexpected(tensor::Error::Wrapped(std::move(ids).error()));
  return std::move(*ids);
}

tensor::Result<std::string> Tok::decode(std::span<const uint32_t> ids) const {
  auto text = inner_->Decode(ids, /*skip_special_tokens=*/true);
  if (!text) return base::Unexpected(tensor::Error::Wrapped(std::move(text).error()));
  return std::move(*text);
}

}  // namespace talvo::tok
