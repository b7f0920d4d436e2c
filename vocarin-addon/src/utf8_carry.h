#pragma once
// Text that reaches JavaScript in pieces, each piece made into a string of its own. The
// library's pieces may cut a character (a streaming model decodes one byte-level token per
// step), and a cut character would become U+FFFD on both sides of the cut. So the bytes of an
// unfinished last character wait for the piece that finishes them; at the end, what still waits
// goes out as it is and becomes U+FFFD like any other invalid bytes.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocarin/asr_records.h"

namespace vocarin_addon {

// How many bytes at the end of `text` begin a character that later bytes could still finish: a
// lead byte and the continuation bytes it allows so far. 0 when `text` ends on a whole character
// or on bytes that no continuation can make valid.
size_t UnfinishedUtf8Tail(std::string_view text);

// The results of one stream, their texts cut on whole characters. Appended text (incremental)
// keeps an unfinished last character back for the next piece; text that replaces the one before
// it (speculative, full) goes without it, as the next one brings it again. The speculative text
// follows the committed text, so it starts with the committed bytes still held. Any thread, one
// at a time (the stream's worker, then the thread that finishes it).
class StreamTextCarry {
 public:
  // What to deliver for `result`, in order: an error is preceded by what is still held.
  std::vector<vocarin::StreamResult> Pass(vocarin::StreamResult result);
  // At the end of the stream: what is still held, as the last results (none when nothing is).
  // An incremental result carries it as committed text with no metrics; a full result repeats
  // the last transcript whole.
  std::vector<vocarin::StreamResult> Finish();

 private:
  std::mutex mutex_;  // a leaf
  std::string held_;  // committed bytes of an unfinished character
  // The last full transcript whole, while its end is held back.
  std::optional<vocarin::FullStreamResult> last_full_;
};

// The segments of one transcription, each delivered as it comes, but for one whose last
// character is cut: it waits for the next, which takes the cut character's bytes (a segment that
// starts with the rest of a character). The last segment goes as it is. One thread.
class SegmentTextCarry {
 public:
  // The segments to deliver now, in order: the one waiting (if any), then `segment` unless it
  // must wait in turn.
  std::vector<vocarin::TranscribedSegment> Pass(vocarin::TranscribedSegment segment);
  // At the end of the transcription: the segment still waiting, if any.
  std::optional<vocarin::TranscribedSegment> Finish();

 private:
  std::optional<vocarin::TranscribedSegment> waiting_;
};

}  // namespace vocarin_addon
