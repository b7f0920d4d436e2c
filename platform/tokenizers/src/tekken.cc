#include "pytorch/tokenizers/tekken.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file_reader.h"
#include "base/json_depth.h"

namespace tokenizers {
namespace {

using nlohmann::json;

// A Tekken file nests three levels; the limit keeps deep documents away from the recursive
// copies of the JSON library, which would exhaust the stack.
constexpr size_t kMaxDepth = 64;
// Eight times the largest vocabulary in use; bounds what a file can make us allocate.
constexpr uint64_t kMaxVocabulary = uint64_t{1} << 20;

// An unsigned member of `object`, or `fallback` when absent. Throws json::exception when
// present with another type.
uint64_t UnsignedOr(const json& object, const char* key, uint64_t fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number_unsigned()) throw json::type_error::create(302, std::string(key), &*it);
  return it->get<uint64_t>();
}

}  // namespace

Error Tekken::load(const std::string& tokenizer_path) {
  // A regular file of bounded size only; nothing else can be a vocabulary.
  auto read = base::ReadRegularFile(tokenizer_path, base::kTokenizerFileLimit);
  if (!read) return Error::LoadFailure;
  std::vector<std::string> pieces;
  uint64_t num_special = 0;
  uint64_t bos = 0;
  uint64_t eos = 0;
  const std::string& text = *read;
  if (!base::JsonNestingWithin(text, kMaxDepth)) return Error::ParseFailure;
  try {
    const json doc = json::parse(text);
    if (!doc.is_object()) return Error::ParseFailure;
    const json& vocab = doc.at("vocab");
    if (!vocab.is_array()) return Error::ParseFailure;
    const json config = doc.contains("config") ? doc.at("config") : json::object();
    if (!config.is_object()) return Error::ParseFailure;

    const json specials = doc.contains("special_tokens") ? doc.at("special_tokens") : json::array();
    if (!specials.is_array()) return Error::ParseFailure;
    num_special = UnsignedOr(config, "default_num_special_tokens", specials.size());
    if (num_special < specials.size() || num_special > kMaxVocabulary) return Error::ParseFailure;
    // The byte vocabulary may hold more entries than the model uses; the configured size wins.
    const uint64_t vocab_size =
        UnsignedOr(config, "default_vocab_size", num_special + vocab.size());
    if (vocab_size > kMaxVocabulary || vocab_size < num_special ||
        vocab_size - num_special > vocab.size()) {
      return Error::ParseFailure;
    }

    pieces.reserve(vocab_size);
    for (uint64_t i = 0; i < specials.size(); ++i) {
      const json& entry = specials[i];
      if (UnsignedOr(entry, "rank", i) != i) return Error::ParseFailure;
      const std::string& text = entry.at("token_str").get_ref<const std::string&>();
      if (text == "<s>") bos = i;
      if (text == "</s>") eos = i;
      pieces.push_back(text);
    }
    // Reserved slots the file does not spell out.
    for (uint64_t i = specials.size(); i < num_special; ++i) {
      pieces.push_back("<SPECIAL_" + std::to_string(i) + ">");
    }
    for (uint64_t i = 0; i < vocab_size - num_special; ++i) {
      const json& entry = vocab[i];
      if (UnsignedOr(entry, "rank", i) != i) return Error::ParseFailure;
      auto bytes = base::Base64Decode(entry.at("token_bytes").get_ref<const std::string&>());
      if (!bytes) return Error::Base64DecodeFailure;
      pieces.push_back(std::move(*bytes));
    }
  } catch (const json::exception&) {
    return Error::ParseFailure;
  }
  pieces_ = std::move(pieces);
  num_special_tokens_ = num_special;
  vocab_size_ = pieces_.size();
  bos_tok_ = bos;
  eos_tok_ = eos;
  initialized_ = true;
  return Error::Ok;
}

Result<std::string> Tekken::id_to_piece(uint64_t token) const {
  if (!initialized_) return Error::Uninitialized;
  if (token >= vocab_size_) return Error::OutOfRange;
  return pieces_[token];
}

Result<std::string> Tekken::decode(uint64_t /*prev_token*/, uint64_t token,
                                   bool skip_special_tokens) const {
  if (!initialized_) return Error::Uninitialized;
  if (token >= vocab_size_) return Error::OutOfRange;
  if (skip_special_tokens && token < num_special_tokens_) return std::string();
  return pieces_[token];
}

}  // namespace tokenizers
