/*
 * Adds fixed special-token ids around an encoded sequence, as the tokenizer's JSON describes.
 * LoadPostProcessor turns each non-sequence type into two id lists held by a Surround, and turns a
 * sequence into a chain of processors run in order on the same vector. Ids are checked once, while
 * loading, so Process only inserts. AddedCount must stay equal to the growth Process causes.
 */
#include "post_processor.h"

#include "model.h"

namespace hf_tokenizers {
namespace {

// Ids before and after the sequence: Template, Bert and Roberta processing of one sequence.
class Surround : public PostProcessor {
 public:
  Surround(std::vector<uint32_t> before, std::vector<uint32_t> after)
      : before_(std::move(before)), after_(std::move(after)) {}
  void Process(std::vector<uint32_t>& ids) const override {
    ids.insert(ids.begin(), before_.begin(), before_.end());
    ids.insert(ids.end(), after_.begin(), after_.end());
  }
  size_t AddedCount() const override { return before_.size() + after_.size(); }

 private:
  std::vector<uint32_t> before_, after_;
};

class SequenceProcessor : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> steps)
      : steps_(std::move(steps)) {}
  void Process(std::vector<uint32_t>& ids) const override {
    for (const auto& step : steps_) step->Process(ids);
  }
  size_t AddedCount() const override {
    size_t n = 0;
    for (const auto& step : steps_) n += step->AddedCount();
    return n;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// The id of a ["token", id] pair.
uint32_t PairId(const JsonObject& object, std::string_view key) {
  const Json& pair = object.Get(key);
  // The shape is tested before the elements are read. The id is compared as 64 bits before it is
  // narrowed; otherwise 4294967297 would pass as 1.
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
      !pair[1].is_number_unsigned() || pair[1].get<uint64_t>() >= kMaxVocab) {
    object.Fail("\"" + std::string(key) + "\" must be [token, id]");
  }
  return pair[1].get<uint32_t>();
}

// Sorts the ids of the `single` template by their side of the Sequence piece. For a special with
// id 1, Sequence, and a special with id 2, before is {1} and after is {2}, so 7 8 becomes 1 7 8 2.
// A special token may stand for several ids, which keep their order.
std::unique_ptr<PostProcessor> LoadTemplate(const JsonObject& object) {
  const Json& specials = object.Get("special_tokens");
  if (!specials.is_object()) object.Fail("\"special_tokens\" must be an object");
  std::vector<uint32_t> before, after;
  bool seen_sequence = false;
  const Json& single = object.Array("single");
  for (size_t i = 0; i < single.size(); ++i) {
    JsonObject piece(single[i], object.where() + ".single[" + std::to_string(i) + "]");
    if (piece.Has("Sequence")) {
      seen_sequence = true;
      continue;
    }
    JsonObject special(piece.Get("SpecialToken"), piece.where() + ".SpecialToken");
    std::string name = special.String("id");
    auto it = specials.find(name);
    if (it == specials.end()) special.Fail("special token \"" + name + "\" is not defined");
    JsonObject definition(*it, object.where() + ".special_tokens." + name);
    for (const Json& id : definition.Array("ids")) {
      if (!id.is_number_unsigned() || id.get<uint64_t>() >= kMaxVocab) definition.Fail("bad id");
      (seen_sequence ? after : before).push_back(id.get<uint32_t>());
    }
  }
  return std::make_unique<Surround>(std::move(before), std::move(after));
}

}  // namespace

std::unique_ptr<PostProcessor> LoadPostProcessor(const Json& json, const std::string& where) {
  std::string type = ComponentType(json, where);
  JsonObject object(json, where);
  if (type == "TemplateProcessing") return LoadTemplate(object);
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    return std::make_unique<Surround>(std::vector<uint32_t>{PairId(object, "cls")},
                                      std::vector<uint32_t>{PairId(object, "sep")});
  }
  // Empty lists make this type leave the ids unchanged and count zero.
  if (type == "ByteLevel")
    return std::make_unique<Surround>(std::vector<uint32_t>{}, std::vector<uint32_t>{});
  if (type == "Sequence")
    return std::make_unique<SequenceProcessor>(LoadList(object, "processors", LoadPostProcessor));
  object.Fail("unknown post-processor type \"" + type + "\"");
}

}  // namespace hf_tokenizers
