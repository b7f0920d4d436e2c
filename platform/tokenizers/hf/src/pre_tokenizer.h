#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json_access.h"

namespace hf_tokenizers {

// One piece of text on its way to the model. `at_origin` is true only for the piece that
// starts the whole input (the Metaspace "first" scheme prepends only there).
struct Split {
  std::string text;
  bool at_origin = false;
};

// Receives the pieces a pre-tokenizer makes, in text order.
class SplitSink {
 public:
  virtual void Accept(Split&& split) = 0;

 protected:
  ~SplitSink() = default;
};

// Cuts a piece into smaller pieces (words) and may rewrite them; empty pieces are dropped.
// Pieces stream to the sink one by one, so no stage holds the whole list.
class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void PreTokenize(Split split, SplitSink& sink) const = 0;
};

std::unique_ptr<PreTokenizer> LoadPreTokenizer(const Json& json, const std::string& where);

// How the matches of a delimiter join the pieces around them.
enum class SplitBehavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

// The byte a character of byte-level models stands for (each byte is shown as a printable
// character), or -1 when it is not one.
int ByteLevelByte(char32_t c);

}  // namespace hf_tokenizers
