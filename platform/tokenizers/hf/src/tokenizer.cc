/*
 * Loads a tokenizer.json document into a pipeline of stages and runs text to ids and back through
 * it. Loading bounds size and nesting, parses the JSON, then builds the model first, because the
 * added vocabulary needs it. Encoding cuts out added tokens, passes the remaining text through the
 * pre-tokenizer to the model, then truncates, post-processes and pads. Decoding looks ids up as
 * tokens and joins them, through the decoder if there is one. The stages report failures by
 * throwing; the public FromJson, Encode and Decode turn those exceptions into error values.
 */
#include "hf_tokenizers/tokenizer.h"

#include <cerrno>
#include <sstream>

#include "added_vocabulary.h"
#include "base/file_reader.h"
#include "base/json_depth.h"
#include "bpe.h"
#include "decoder.h"
#include "error.h"
#include "json_access.h"
#include "model.h"
#include "normalizer.h"
#include "post_processor.h"
#include "pre_tokenizer.h"
#include "text.h"
#include "unigram.h"
#include "word_level.h"

namespace hf_tokenizers {
namespace {

constexpr uint64_t kMaxFileBytes = base::kTokenizerFileLimit;
constexpr size_t kMaxNesting = 64;
constexpr uint64_t kMaxLength = 1u << 24;   // truncation and padding lengths
constexpr size_t kMaxTextBytes = 1u << 30;  // ICU's text offsets are 32-bit

VocabMap ReadVocabObject(const JsonObject& object) {
  const Json& vocab = object.Get("vocab");
  if (!vocab.is_object()) object.Fail("\"vocab\" must be an object of token to id");
  if (vocab.size() > kMaxVocab) object.Fail("vocabulary is too large");
  VocabMap map;
  map.reserve(vocab.size());
  for (const auto& [token, id] : vocab.items()) {
    // The unsigned test comes first: it turns down -1, 2.5 and strings, which get<uint64_t>()
    // would convert or throw on.
    if (!id.is_number_unsigned() || id.get<uint64_t>() >= kMaxVocab) {
      object.Fail("id of \"" + token + "\" must be an integer below " + std::to_string(kMaxVocab));
    }
    map.insert_or_assign(token, id.get<uint32_t>());
  }
  return map;
}

std::optional<std::string> OptionalString(const JsonObject& object, std::string_view key) {
  if (!object.Has(key)) return std::nullopt;
  return object.String(key);
}

std::unique_ptr<Model> LoadBpe(const JsonObject& object) {
  VocabMap vocab = ReadVocabObject(object);
  if (object.Has("dropout")) {
    // Checked, then not applied: encoding is deterministic, as for inference.
    const Json& dropout = object.Get("dropout");
    if (!dropout.is_number() || dropout.get<double>() < 0 || dropout.get<double>() > 1) {
      object.Fail("\"dropout\" must be a number from 0 to 1");
    }
  }
  std::vector<std::pair<std::string, std::string>> merges;
  if (object.Has("merges")) {
    const Json& list = object.Array("merges");
    merges.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& merge = list[i];
      if (merge.is_string()) {
        const std::string& line = merge.get_ref<const std::string&>();
        size_t space = line.find(' ');
        // Exactly one space is allowed: "a b" splits into a and b, while "a b c" is refused as
        // ambiguous. A token that itself holds a space needs the array form below.
        if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
          object.Fail("merge " + std::to_string(i) + " must be two tokens separated by a space");
        }
        merges.emplace_back(line.substr(0, space), line.substr(space + 1));
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
                 merge[1].is_string()) {
        merges.emplace_back(merge[0].get<std::string>(), merge[1].get<std::string>());
      } else {
        object.Fail("merge " + std::to_string(i) + " must be \"a b\" or [\"a\", \"b\"]");
      }
    }
  }
  Bpe::Options options;
  options.unk_token = OptionalString(object, "unk_token");
  options.continuing_subword_prefix = OptionalString(object, "continuing_subword_prefix");
  options.end_of_word_suffix = OptionalString(object, "end_of_word_suffix");
  options.fuse_unk = object.Bool("fuse_unk", false);
  options.byte_fallback = object.Bool("byte_fallback", false);
  options.ignore_merges = object.Bool("ignore_merges", false);
  try {
    return std::make_unique<Bpe>(std::move(vocab), merges, std::move(options));
  } catch (const TokenizerError& e) {
    object.Fail(e.what());
  }
}

std::unique_ptr<Model> LoadUnigram(const JsonObject& object) {
  const Json& list = object.Array("vocab");
  if (list.size() > kMaxVocab) object.Fail("vocabulary is too large");
  std::vector<std::pair<std::string, double>> vocab;
  vocab.reserve(list.size());
  // The position in the list becomes the piece's id, so entries must keep their order and none may
  // be skipped.
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      object.Fail("vocab entry " + std::to_string(i) + " must be [piece, score]");
    }
    vocab.emplace_back(entry[0].get<std::string>(), entry[1].get<double>());
  }
  std::optional<uint32_t> unk_id;
  // Only the general cap is applied here; the Unigram constructor then refuses an id at or past
  // the actual list size, such as 3 for three pieces.
  if (object.Has("unk_id")) unk_id = static_cast<uint32_t>(object.Uint("unk_id", kMaxVocab));
  try {
    return std::make_unique<Unigram>(std::move(vocab), unk_id, object.Bool("byte_fallback", false));
  } catch (const TokenizerError& e) {
    object.Fail(e.what());
  }
}

std::unique_ptr<Model> LoadModelObject(const Json& json, const std::string& where) {
  JsonObject object(json, where);
  std::string type;
  // Without a type, the shape decides: merges mean BPE, and an array vocab means Unigram. An
  // object vocab without merges fits no branch and fails, so a WordLevel model has to name its
  // type.
  if (object.Has("type")) {
    type = object.String("type");
  } else if (object.Has("merges")) {
    type = "BPE";
  } else if (object.Has("vocab") && object.Get("vocab").is_array()) {
    type = "Unigram";
  } else {
    object.Fail("missing \"type\"");
  }
  if (type == "BPE") return LoadBpe(object);
  if (type == "Unigram") return LoadUnigram(object);
  if (type == "WordLevel")
    return std::make_unique<WordLevel>(ReadVocabObject(object), object.String("unk_token"));
  object.Fail("unknown model type \"" + type + "\"");
}

std::vector<AddedToken> ReadAddedTokens(const Json& root) {
  std::vector<AddedToken> tokens;
  auto it = root.find("added_tokens");
  if (it == root.end() || it->is_null()) return tokens;
  if (!it->is_array()) throw TokenizerError("added_tokens: must be an array");
  for (size_t i = 0; i < it->size(); ++i) {
    JsonObject object((*it)[i], "added_tokens[" + std::to_string(i) + "]");
    AddedToken token;
    token.content = object.String("content");
    token.special = object.Bool("special", false);
    token.single_word = object.Bool("single_word", false);
    token.lstrip = object.Bool("lstrip", false);
    token.rstrip = object.Bool("rstrip", false);
    // The default depends on special, which must therefore be read first: false for a special
    // token, true for an ordinary one.
    token.normalized = object.Bool("normalized", !token.special);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// A null value counts as absent, so callers need only test for a null pointer. The pointer leads
// into root and is valid no longer than it.
const Json* Component(const Json& root, const char* key) {
  auto it = root.find(key);
  return it == root.end() || it->is_null() ? nullptr : &*it;
}

// The end at which truncation drops ids and padding adds them.
enum class Side { kRight, kLeft };

Side ReadSide(const JsonObject& object) {
  std::string direction = object.String("direction", "Right");
  if (direction == "Right") return Side::kRight;
  if (direction == "Left") return Side::kLeft;
  object.Fail("unknown direction \"" + direction + "\"");
}

// Runs the model on each word the pre-tokenizer passes on.
class ModelSink : public SplitSink {
 public:
  ModelSink(const Model& model, std::vector<uint32_t>& ids) : model_(model), ids_(ids) {}
  void Accept(Split&& split) override {
    // Ids are appended to what earlier words left, so the order of calls is the order of the
    // output. Empty splits yield no ids.
    if (!split.text.empty()) model_.Tokenize(split.text, ids_);
  }

 private:
  const Model& model_;
  std::vector<uint32_t>& ids_;
};

}  // namespace

// Everything one tokenizer.json file describes, immutable once loaded.
struct TokenizerPipeline {
  // Load sets model and added or throws; the other stages stay null when the file has no such
  // component. Encode and Decode test the pre-tokenizer, post-processor and decoder before use,
  // while the normalizer is handed on as a pointer that may be null.
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::unique_ptr<AddedVocabulary> added;

  struct Truncation {
    size_t max_length;
    Side side;
  };
  std::optional<Truncation> truncation;
  struct Padding {
    std::optional<size_t> fixed;  // else the sequence's own length
    size_t multiple_of;           // 0 for none
    uint32_t pad_id;
    Side side;
  };
  std::optional<Padding> padding;

  void Load(const Json& root) {
    if (!root.is_object()) throw TokenizerError("the file is not a JSON object");
    const Json* model_json = Component(root, "model");
    if (!model_json) throw TokenizerError("missing \"model\"");
    model = LoadModelObject(*model_json, "model");
    if (const Json* j = Component(root, "normalizer"))
      normalizer = LoadNormalizer(*j, "normalizer");
    if (const Json* j = Component(root, "pre_tokenizer")) {
      pre_tokenizer = LoadPreTokenizer(*j, "pre_tokenizer");
    }
    if (const Json* j = Component(root, "post_processor")) {
      post_processor = LoadPostProcessor(*j, "post_processor");
    }
    if (const Json* j = Component(root, "decoder")) decoder = LoadDecoder(*j, "decoder");
    // Comes after the model and the normalizer, since its constructor takes both.
    added = std::make_unique<AddedVocabulary>(ReadAddedTokens(root), *model, normalizer.get());
    if (const Json* j = Component(root, "truncation")) {
      JsonObject object(*j, "truncation");
      truncation = Truncation{object.Uint("max_length", kMaxLength), ReadSide(object)};
    }
    if (const Json* j = Component(root, "padding")) {
      JsonObject object(*j, "padding");
      // Starts without a fixed length, which is also what BatchLongest leaves: a sequence encoded
      // alone is the longest of its batch, so it is padded only up to the multiple.
      Padding pad{std::nullopt,
                  static_cast<size_t>(object.Uint("pad_to_multiple_of", kMaxLength, 0)),
                  static_cast<uint32_t>(object.Uint("pad_id", kMaxVocab - 1, 0)), ReadSide(object)};
      if (object.Has("strategy")) {
        const Json& strategy = object.Get("strategy");
        // The fixed form is an object such as {"Fixed": 128}; the other accepted value is a plain
        // string. An object without Fixed falls through to the error.
        if (strategy.is_object() && strategy.contains("Fixed")) {
          JsonObject fixed(strategy, "padding.strategy");
          pad.fixed = static_cast<size_t>(fixed.Uint("Fixed", kMaxLength));
        } else if (strategy != "BatchLongest") {
          object.Fail("unknown padding strategy");
        }
      }
      padding = pad;
    }
  }

  std::vector<uint32_t> Encode(std::string_view text, bool add_special_tokens) const {
    if (text.size() > kMaxTextBytes) throw TokenizerError("the text is longer than 1 GiB");
    if (!IsValidUtf8(text)) throw TokenizerError("the text is not valid UTF-8");
    std::vector<uint32_t> ids;
    ids.reserve(text.size() / 3);
    ModelSink sink(*model, ids);
    for (TextPiece& piece : added->Extract(text, normalizer.get())) {
      // An added token already has its id and goes straight to the output, bypassing the
      // pre-tokenizer and the model.
      if (piece.id) {
        ids.push_back(*piece.id);
        continue;
      }
      Split split{std::move(piece.text), piece.at_origin};
      if (pre_tokenizer) {
        pre_tokenizer->PreTokenize(std::move(split), sink);
      } else {
        sink.Accept(std::move(split));
      }
    }
    // Room is set aside before truncating, because the post-processor adds its ids afterwards.
    // With max_length 512 and 2 added ids, 510 are kept.
    size_t reserved = add_special_tokens && post_processor ? post_processor->AddedCount() : 0;
    if (truncation) {
      // The comparison guards the unsigned subtraction: with max_length 1 and reserved 2, keep is
      // 0 and not a huge number.
      size_t keep = truncation->max_length > reserved ? truncation->max_length - reserved : 0;
      if (ids.size() > keep) {
        if (truncation->side == Side::kRight) {
          ids.resize(keep);
        } else {
          ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
        }
      }
    }
    if (add_special_tokens && post_processor) post_processor->Process(ids);
    if (padding) {
      // Padding comes last, so that the post-processor's ids count towards the target. 13 ids and
      // a multiple of 8 give 13 + (8 - 5) = 16; a fixed length of 10 is likewise rounded up to 16.
      // A sequence already longer than the target is left as it is, since padding does not
      // shorten.
      size_t target = padding->fixed.value_or(ids.size());
      if (padding->multiple_of > 0 && target % padding->multiple_of != 0) {
        target += padding->multiple_of - target % padding->multiple_of;
      }
      if (ids.size() < target) {
        size_t missing = target - ids.size();
        ids.insert(padding->side == Side::kRight ? ids.end() : ids.begin(), missing,
                   padding->pad_id);
      }
    }
    return ids;
  }

  std::string Decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (uint32_t id : ids) {
      // The added vocabulary is asked first, so its token wins if the model knows the same id.
      const std::string* token = added->IdToToken(id);
      if (!token) token = model->IdToToken(id);
      if (!token)
        throw TokenizerError("token id " + std::to_string(id) + " is outside the vocabulary");
      // Special tokens are recognised by text, not id, and the check follows the lookup, so an
      // unknown id throws even when special tokens are skipped.
      if (skip_special_tokens && added->IsSpecial(*token)) continue;
      tokens.push_back(*token);
    }
    if (!decoder) {
      std::string joined;
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) joined += ' ';
        joined += tokens[i];
      }
      return joined;
    }
    // The decoder rewrites the token list in place and decides the spacing, so its results are
    // joined with nothing between them.
    decoder->DecodeChain(tokens);
    std::string joined;
    for (const auto& t : tokens) joined += t;
    return joined;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<const TokenizerPipeline> pipeline)
    : pipeline_(std::move(pipeline)) {}
// Defaulted here because destroying pipeline_ needs the complete TokenizerPipeline, which is
// defined in this file.
Tokenizer::~Tokenizer() = default;

base::Expected<std::unique_ptr<Tokenizer>, std::string> Tokenizer::FromFile(
    const std::string& path) {
  auto file = base::RegularFile::Open(path);
  if (!file) {
    const base::FileError& e = file.error();
    if (e.os_error != 0 && e.os_error != EISDIR) {
      return base::Unexpected("cannot open tokenizer file " + path);
    }
    return base::Unexpected("tokenizer file " + path + " " + e.message);
  }
  // The size is tested before reading, and the limit is passed to ReadAll too, as a file may grow
  // in between.
  if (file->size() > kMaxFileBytes) {
    return base::Unexpected("tokenizer file " + path + " is larger than " +
                            std::to_string(kMaxFileBytes >> 20) + " MiB");
  }
  auto read = file->ReadAll(kMaxFileBytes);
  if (!read)
    return base::Unexpected("cannot read tokenizer file " + path + ": " + read.error().message);
  const std::string& json = *read;
  auto loaded = FromJson(json);
  if (!loaded) return base::Unexpected("tokenizer file " + path + ": " + loaded.error());
  return loaded;
}

base::Expected<std::unique_ptr<Tokenizer>, std::string> Tokenizer::FromJson(std::string_view json) {
  if (json.size() > kMaxFileBytes)
    return base::Unexpected(std::string("tokenizer JSON is too large"));
  // Nesting is measured on the raw text, so that a document nested too deeply is refused before a
  // tree is built for it.
  if (!base::JsonNestingWithin(json, kMaxNesting)) {
    return base::Unexpected("tokenizer JSON is nested deeper than " + std::to_string(kMaxNesting));
  }
  Json root;
  try {
    root = Json::parse(json);
  } catch (const Json::exception& e) {
    return base::Unexpected("malformed JSON: " + std::string(e.what()));
  }
  try {
    auto pipeline = std::make_unique<TokenizerPipeline>();
    pipeline->Load(root);
    return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(pipeline)));
  } catch (const TokenizerError& e) {
    return base::Unexpected(std::string(e.what()));
  } catch (const Json::exception& e) {
    return base::Unexpected("bad tokenizer JSON: " + std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return base::Unexpected(std::string("out of memory while loading the tokenizer"));
  }
}

base::Expected<std::vector<uint32_t>, std::string> Tokenizer::Encode(
    std::string_view text, bool add_special_tokens) const {
  try {
    return pipeline_->Encode(text, add_special_tokens);
  } catch (const TokenizerError& e) {
    return base::Unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return base::Unexpected(std::string("out of memory while encoding"));
  }
}

base::Expected<std::string, std::string> Tokenizer::Decode(std::span<const uint32_t> ids,
                                                           bool skip_special_tokens) const {
  try {
    return pipeline_->Decode(ids, skip_special_tokens);
  } catch (const TokenizerError& e) {
    return base::Unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return base::Unexpected(std::string("out of memory while decoding"));
  }
}

// Sums the two sources in which Decode looks up ids, the model and the added vocabulary.
size_t Tokenizer::VocabSize() const {
  return pipeline_->model->VocabSize() + pipeline_->added->NewIdCount();
}

}  // namespace hf_tokenizers
