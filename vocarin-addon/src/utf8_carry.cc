/*
 * Holds back the bytes of a character cut at the end of one text piece until the piece that
 * completes it arrives. UnfinishedUtf8Tail measures the cut, and both carries are built on it:
 * each Pass trims that many bytes and keeps them or the whole value as state for the next call.
 * Finish empties that state, so it has to follow the last Pass, and a second call yields nothing.
 */
#include "utf8_carry.h"

#include <utility>
#include <variant>

namespace vocarin_addon {

namespace {

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The sequence length a lead byte starts, 0 for a byte that starts none.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second bytes a lead byte allows: shortest forms only, no surrogates, nothing past
// U+10FFFF.
bool AllowsSecond(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return IsContinuation(second);
  }
}

std::string WithoutUnfinishedTail(std::string text) {
  text.resize(text.size() - UnfinishedUtf8Tail(text));
  return text;
}

}  // namespace

size_t UnfinishedUtf8Tail(std::string_view text) {
  const size_t n = text.size();
  // The lead byte is within the last three bytes, with only continuation bytes after it.
  for (size_t have = 1; have <= 3 && have <= n; ++have) {
    const auto b = static_cast<unsigned char>(text[n - have]);
    if (IsContinuation(b)) continue;
    const size_t need = SequenceLength(b);
    // For a lone C3, have is 1 and need is 2, so the scan goes on to return 1; an invalid lead has
    // need 0 and always stops here.
    if (have >= need) return 0;  // whole, or no lead byte at all
    // E0 80 has a lead that wants three bytes, yet 80 is below A0, so waiting could never complete
    // it.
    if (have >= 2 && !AllowsSecond(b, static_cast<unsigned char>(text[n - have + 1]))) return 0;
    return have;
  }
  return 0;
}

std::vector<vocarin::StreamResult> StreamTextCarry::Pass(vocarin::StreamResult result) {
  std::vector<vocarin::StreamResult> out;
  // Finish locks the same non-recursive mutex, so it must run before the lock below is taken.
  if (std::holds_alternative<vocarin::StreamError>(result)) out = Finish();
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto* full = std::get_if<vocarin::FullStreamResult>(&result)) {
    if (UnfinishedUtf8Tail(full->full_transcript) > 0) {
      // The copy is taken before the cut, because Finish has to repeat the transcript with its
      // last bytes.
      last_full_ = *full;
      full->full_transcript = WithoutUnfinishedTail(std::move(full->full_transcript));
    } else {
      last_full_.reset();
    }
  } else if (auto* inc = std::get_if<vocarin::IncrementalStreamResult>(&result)) {
    // The held bytes go in front, so a held C3 followed by A9 becomes one whole character; held_
    // is assigned afresh below.
    std::string committed = std::move(held_) + inc->incremental_transcript;
    const size_t tail = UnfinishedUtf8Tail(committed);
    held_ = committed.substr(committed.size() - tail);
    committed.resize(committed.size() - tail);
    inc->incremental_transcript = std::move(committed);
    inc->speculative_transcript = WithoutUnfinishedTail(held_ + inc->speculative_transcript);
  }
  out.push_back(std::move(result));
  return out;
}

std::vector<vocarin::StreamResult> StreamTextCarry::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<vocarin::StreamResult> out;
  if (last_full_) out.emplace_back(*std::exchange(last_full_, std::nullopt));
  if (!held_.empty()) {
    out.emplace_back(vocarin::IncrementalStreamResult{std::exchange(held_, ""), "", {}});
  }
  return out;
}

std::vector<vocarin::TranscribedSegment> SegmentTextCarry::Pass(
    vocarin::TranscribedSegment segment) {
  std::vector<vocarin::TranscribedSegment> ready;
  if (waiting_) {
    const size_t tail = UnfinishedUtf8Tail(waiting_->text);
    // The tail must be copied out before the resize drops it: "caf\xC3" then "\xA9 x" become "caf"
    // and "\xC3\xA9 x". The waiting segment goes out even if its text is now empty, keeping its
    // times.
    segment.text.insert(0, waiting_->text, waiting_->text.size() - tail, tail);
    waiting_->text.resize(waiting_->text.size() - tail);
    ready.push_back(std::move(*waiting_));
    waiting_.reset();
  }
  if (UnfinishedUtf8Tail(segment.text) > 0) {
    waiting_ = std::move(segment);
  } else {
    ready.push_back(std::move(segment));
  }
  return ready;
}

std::optional<vocarin::TranscribedSegment> SegmentTextCarry::Finish() {
  return std::exchange(waiting_, std::nullopt);
}

}  // namespace vocarin_addon
