#pragma once

// The pieces two successive transcriptions are compared by: units (one token or one word),
// the unitizers that cut a model call's tokens into units, and the comparators that decide
// whether two units agree. Pure computation on values.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine_records.h"
#include "vocarin/stream_params.h"

namespace vocarin {

// One word built from consecutive tokens.
struct WordUnit {
  int64_t start_time_ms = 0;
  int64_t end_time_ms = 0;
  std::string text;  // the token texts joined, the first token's leading space included
  std::vector<int32_t> token_ids;
};

class TranscriptionUnit {
 public:
  explicit TranscriptionUnit(TranscribedToken token) : value_(std::move(token)) {}
  explicit TranscriptionUnit(WordUnit word) : value_(std::move(word)) {}

  int64_t startTimeMs() const;
  int64_t endTimeMs() const;
  const std::string& text() const;
  bool isSpecial() const;  // words never are
  // Valid while the unit is unchanged.
  std::span<const int32_t> tokenIds() const;

 private:
  std::variant<TranscribedToken, WordUnit> value_;
};

class TranscriptionUnitComparatorAbc {
 public:
  virtual ~TranscriptionUnitComparatorAbc() = default;
  virtual bool equals(const TranscriptionUnit& a, const TranscriptionUnit& b) const = 0;
};

// Same token ids in the same order.
class TokenIdComparator final : public TranscriptionUnitComparatorAbc {
 public:
  bool equals(const TranscriptionUnit& a, const TranscriptionUnit& b) const override;
};

// Same text bytes.
class ExactTextComparator final : public TranscriptionUnitComparatorAbc {
 public:
  bool equals(const TranscriptionUnit& a, const TranscriptionUnit& b) const override;
};

// Same text after normalizeText. A unit that normalizes to nothing (punctuation, spaces) keeps
// its identity: it equals only a unit of the same text, so "?" never stands for "!".
class NormalizedTextComparator final : public TranscriptionUnitComparatorAbc {
 public:
  bool equals(const TranscriptionUnit& a, const TranscriptionUnit& b) const override;
};

std::unique_ptr<TranscriptionUnitComparatorAbc> makeTranscriptionUnitComparator(
    const ComparatorParams& params);

class TranscriptionUnitizerAbc {
 public:
  virtual ~TranscriptionUnitizerAbc() = default;
  // Consumes the tokens; every unit's times move by `time_offset_ms`.
  virtual std::vector<TranscriptionUnit> unitize(std::vector<TranscribedToken> tokens,
                                                 int64_t time_offset_ms) const = 0;
};

// One unit per token, special tokens included.
class TokenUnitizer final : public TranscriptionUnitizerAbc {
 public:
  std::vector<TranscriptionUnit> unitize(std::vector<TranscribedToken> tokens,
                                         int64_t time_offset_ms) const override;
};

// One unit per word: a token whose text begins with a space (0x20) starts a word, any other
// continues the open one; special tokens are skipped.
class WordUnitizer final : public TranscriptionUnitizerAbc {
 public:
  std::vector<TranscriptionUnit> unitize(std::vector<TranscribedToken> tokens,
                                         int64_t time_offset_ms) const override;
};

std::unique_ptr<TranscriptionUnitizerAbc> makeUnitizer(const UnitizationParams& params);

// ASCII text: hyphens become spaces, letters lower case, other punctuation goes, runs of
// spaces shrink to one, surrounding white space is trimmed. Text with any byte >= 0x80 comes
// back unchanged.
std::string normalizeText(const std::string& text);

}  // namespace vocarin
