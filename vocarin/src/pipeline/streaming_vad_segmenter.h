#pragma once

// The frame-by-frame decisions of voice-activity segmentation: given one frame's position,
// length and speech probability at a time, the segmenter answers with the actions an engine
// applies to its audio buffers. It knows nothing of models or audio. Positions are stream
// samples; durations are sample counts.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vocarin/result.h"

namespace vocarin {

struct StreamingVadSegmenterFrame {
  int64_t start_sample = 0;
  uint64_t sample_count = 0;  // real samples in the frame
  float speech_probability = 0.0f;
  int64_t preroll_samples = 0;  // audio held just before the frame, usable as leading padding
};

struct StreamingVadSegmenterParams {
  float speech_threshold = 0.5f;     // probability >= it: speech
  float negative_threshold = 0.35f;  // probability < it: silence
  int64_t min_speech_samples = 0;    // shortest speech that is kept
  int64_t min_silence_samples = 0;   // pause that ends a segment
  int64_t speech_pad_samples = 0;    // padding before and after speech
  int64_t max_step_samples = 0;      // most samples of one frame that count
};

struct StreamingVadSegmenterStreamLimits {
  std::optional<int64_t> stream_start;  // first position the engine received
  std::optional<int64_t> stream_end;    // one past the last position received
};

// Start a candidate buffer at `segment_start`: the last `preroll_count` held samples, then the
// frame's samples [skip, skip + count).
struct StartSpeechCandidateAction {
  int64_t segment_start = 0;
  int64_t preroll_count = 0;
  int64_t skip = 0;
  int64_t count = 0;
};
struct AppendSpeechCandidateFrameAction {
  int64_t skip = 0;
  int64_t count = 0;
};
// Speech confirmed: a start event, and the candidate audio goes to the output.
struct ConfirmSpeechAction {
  int64_t segment_start = 0;
};
struct AppendSpeechToOutputAction {
  int64_t start_sample = 0;
  int64_t skip = 0;
  int64_t count = 0;
};
struct BeginPendingSilenceAction {
  int64_t start_sample = 0;
  int64_t skip = 0;
  int64_t count = 0;
};
struct AppendPendingSilenceFrameAction {
  int64_t skip = 0;
  int64_t count = 0;
};
// The pause was no end: its audio goes to the output (or back to the candidate).
struct FlushPendingSilenceAction {
  bool to_output = false;
  int64_t silence_start = 0;
};
// The segment ends at `end_sample`: the first `tail_count` pending-silence samples go to the
// output at `speech_end_sample`, then an end event.
struct EndSpeechAction {
  int64_t end_sample = 0;
  int64_t speech_end_sample = 0;
  int64_t tail_count = 0;
};
// Too short: the candidate and pending-silence buffers are dropped.
struct DropSegmentAction {};

using SegmenterAction = std::variant<StartSpeechCandidateAction, AppendSpeechCandidateFrameAction,
                                     ConfirmSpeechAction, AppendSpeechToOutputAction,
                                     BeginPendingSilenceAction, AppendPendingSilenceFrameAction,
                                     FlushPendingSilenceAction, EndSpeechAction, DropSegmentAction>;

struct SegmenterStepResult {
  Result result{0, ""};                  // always code 0
  std::vector<SegmenterAction> actions;  // to be applied in order
};

class StreamingVadSegmenter {
 public:
  struct IdleState {};
  struct CandidateState {
    int64_t segment_start = 0;
    int64_t speech_start = 0;
  };
  struct ConfirmedState {
    int64_t segment_start = 0;
    int64_t speech_start = 0;
  };
  struct CandidatePendingEndState {
    int64_t segment_start = 0;
    int64_t speech_start = 0;
    int64_t silence_mark = 0;  // end of the pause's first silent frame
    int64_t silence_start = 0;
  };
  struct ConfirmedPendingEndState {
    int64_t segment_start = 0;
    int64_t speech_start = 0;
    int64_t silence_mark = 0;
    int64_t silence_start = 0;
  };
  using State = std::variant<IdleState, CandidateState, ConfirmedState, CandidatePendingEndState,
                             ConfirmedPendingEndState>;

  struct StepInput {
    int64_t start = 0;
    int64_t end = 0;
    int64_t length = 0;
    int64_t preroll = 0;
    bool is_speech = false;
    bool is_silence = false;
  };

  // One frame through the state machine.
  SegmenterStepResult stepFrame(const StreamingVadSegmenterFrame& frame,
                                const StreamingVadSegmenterParams& params,
                                const StreamingVadSegmenterStreamLimits& limits);
  // Closes (confirmed) or drops (unconfirmed) the open segment at the end of the stream.
  SegmenterStepResult finishStream(const StreamingVadSegmenterParams& params,
                                   const StreamingVadSegmenterStreamLimits& limits);
  void resetStream();
  void resetToIdle();
  static Result okResult() { return Result(0, ""); }

  const State& state() const { return state_; }
  std::optional<int64_t> previousOutputEnd() const { return previous_output_end_; }

 private:
  struct StartDecision {
    int64_t segment_start, preroll_used, skip, count, speech_start;
    bool confirm_now;
  };
  struct EndDecision {
    int64_t end, tail;
    bool keep;
  };

  // Everything one call needs: its parameters, limits and the actions it gathers.
  struct Step {
    const StreamingVadSegmenterParams& params;
    const StreamingVadSegmenterStreamLimits& limits;
    std::vector<SegmenterAction>& actions;
  };

  StepInput makeStepInput(const StreamingVadSegmenterFrame& frame, const Step& s) const;
  StartDecision computeStartDecision(const StepInput& in, const Step& s) const;
  std::optional<EndDecision> computeEndDecision(const StepInput& in, const Step& s,
                                                int64_t segment_start, int64_t speech_start,
                                                int64_t silence_mark, int64_t silence_start) const;
  int64_t clampToStreamStart(int64_t p, const Step& s) const;
  int64_t clampToStreamEnd(int64_t p, const Step& s) const;
  int64_t clampToPreviousOutputEnd(int64_t p) const;
  void confirmSpeech(int64_t segment_start, const Step& s);
  void finalizeSpeechEnd(const EndDecision& decision, int64_t speech_end, const Step& s);
  void dropCurrentSegment(const Step& s);
  void stepIdle(const StepInput& in, const Step& s);
  void stepCandidate(const StepInput& in, const Step& s, CandidateState st);
  void stepConfirmed(const StepInput& in, const Step& s, ConfirmedState st);
  void stepCandidatePendingEnd(const StepInput& in, const Step& s, CandidatePendingEndState st);
  void stepConfirmedPendingEnd(const StepInput& in, const Step& s, ConfirmedPendingEndState st);

  State state_;
  std::optional<int64_t> previous_output_end_;
};

}  // namespace vocarin
