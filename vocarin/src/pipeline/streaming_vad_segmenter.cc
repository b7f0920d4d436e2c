/*
 * Turns per-frame speech probabilities into ordered buffer actions through a five-state machine. A
 * frame is first normalised into a StepInput, then handled by the step method of the current
 * state, which appends actions and picks the next state. Speech stays a candidate until it is long
 * enough, and a pause stays pending until it is long enough to end the segment. Two things persist
 * between calls: the state, and the end of the last finished segment, which keeps the next one
 * from overlapping it.
 */
#include "streaming_vad_segmenter.h"

#include <algorithm>

namespace vocarin {

SegmenterStepResult StreamingVadSegmenter::stepFrame(
    const StreamingVadSegmenterFrame& frame, const StreamingVadSegmenterParams& params,
    const StreamingVadSegmenterStreamLimits& limits) {
  SegmenterStepResult out;
  // Step borrows `out.actions`, so the helpers append straight to the returned list.
  const Step s{params, limits, out.actions};
  const StepInput in = makeStepInput(frame, s);
  // Copies: each step replaces the state.
  const State current = state_;
  if (std::holds_alternative<IdleState>(current)) {
    stepIdle(in, s);
  } else if (const auto* c = std::get_if<CandidateState>(&current)) {
    stepCandidate(in, s, *c);
  } else if (const auto* c = std::get_if<ConfirmedState>(&current)) {
    stepConfirmed(in, s, *c);
  } else if (const auto* c = std::get_if<CandidatePendingEndState>(&current)) {
    stepCandidatePendingEnd(in, s, *c);
  } else {
    stepConfirmedPendingEnd(in, s, std::get<ConfirmedPendingEndState>(current));
  }
  return out;
}

SegmenterStepResult StreamingVadSegmenter::finishStream(
    const StreamingVadSegmenterParams& params, const StreamingVadSegmenterStreamLimits& limits) {
  SegmenterStepResult out;
  const Step s{params, limits, out.actions};
  // Unconfirmed speech needs no last length check, because the candidate step already tests the
  // length on every frame it appends.
  if (std::holds_alternative<CandidateState>(state_) ||
      std::holds_alternative<CandidatePendingEndState>(state_)) {
    dropCurrentSegment(s);
  } else if (std::holds_alternative<ConfirmedState>(state_) && limits.stream_end) {
    // The tail is 0 because confirmed audio went to the output frame by frame. Without a known
    // stream end, a confirmed segment yields no action and stays open.
    finalizeSpeechEnd({*limits.stream_end, 0, true}, *limits.stream_end, s);
  } else if (const auto* p = std::get_if<ConfirmedPendingEndState>(&state_);
             p != nullptr && limits.stream_end) {
    // The whole trailing pause received is kept, not only the padding.
    const int64_t end = *limits.stream_end;
    // With silence from 5120 and a stream end of 6000, speech ends at 5120, the segment at 6000
    // and the tail is 880 samples.
    finalizeSpeechEnd({end, std::max<int64_t>(end - p->silence_start, 0), true}, p->silence_start,
                      s);
  }
  return out;
}

// Forgetting the previous output end matters for a new stream: a stale one would push back the
// starts of its segments.
void StreamingVadSegmenter::resetStream() {
  state_ = IdleState{};
  previous_output_end_.reset();
}

// Abandons an open segment without emitting a drop action. The previous output end is kept, so
// later segments still cannot reach back over audio already output.
void StreamingVadSegmenter::resetToIdle() { state_ = IdleState{}; }

StreamingVadSegmenter::StepInput StreamingVadSegmenter::makeStepInput(
    const StreamingVadSegmenterFrame& frame, const Step& s) const {
  StepInput in;
  in.start = frame.start_sample;
  // A negative limit would become huge as unsigned, so it is raised to 0 first. Taking the minimum
  // in unsigned form also caps an oversized count before it is narrowed.
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(s.params.max_step_samples, 0));
  in.length = static_cast<int64_t>(std::min(cap, frame.sample_count));
  in.end = clampToStreamEnd(in.start + in.length, s);
  in.preroll = std::max<int64_t>(frame.preroll_samples, 0);
  // A probability that is not a number is neither speech nor silence.
  in.is_speech = frame.speech_probability >= s.params.speech_threshold;
  // Between the thresholds, say 0.4 with 0.35 and 0.5, both flags are false. Such a frame cannot
  // open a segment, extends one that is running, and neither resumes nor ends a pause.
  in.is_silence = frame.speech_probability < s.params.negative_threshold;
  return in;
}

StreamingVadSegmenter::StartDecision StreamingVadSegmenter::computeStartDecision(
    const StepInput& in, const Step& s) const {
  StartDecision d{};
  const int64_t desired =
      clampToPreviousOutputEnd(clampToStreamStart(in.start - s.params.speech_pad_samples, s));
  // The previous segment's end or the stream start lies inside or past this frame, so its first
  // samples are skipped. For a frame at 1000 of 512 samples and a previous end of 1100, skip is
  // 100 and count 412.
  if (desired > in.start) {
    d.segment_start = desired;
    d.preroll_used = 0;
    d.skip = std::min(in.length, desired - in.start);
  } else {
    // Padding is limited to the audio actually held: with a frame at 1000, padding 300 and 200
    // held samples, the segment starts at 800, not 700.
    d.preroll_used = std::min(in.preroll, in.start - desired);
    d.segment_start = in.start - d.preroll_used;
    d.skip = 0;
  }
  d.count = in.length > d.skip ? in.length - d.skip : 0;
  // Leading padding is left out here, so it never counts toward the minimum speech length.
  d.speech_start = std::max(in.start, d.segment_start);
  d.confirm_now = std::max<int64_t>(in.end - d.speech_start, 0) >= s.params.min_speech_samples;
  return d;
}

std::optional<StreamingVadSegmenter::EndDecision> StreamingVadSegmenter::computeEndDecision(
    const StepInput& in, const Step& s, int64_t segment_start, int64_t speech_start,
    int64_t silence_mark, int64_t silence_start) const {
  // The pause is timed from the end of its first silent frame. With 512-sample frames, silence
  // from 5120 and a minimum of 1000, the mark is 5632 and the pause suffices at 6656, on the third
  // frame.
  if (in.end - silence_mark < s.params.min_silence_samples) return std::nullopt;
  // Trailing padding cannot pass the audio received so far. Continuing the example, padding of 300
  // gives an end of 5420 and a tail of 300.
  int64_t end = std::min(in.end, silence_start + std::max<int64_t>(s.params.speech_pad_samples, 0));
  // The overlap clamp may have put the segment start later than the padded end.
  end = std::max(end, segment_start);
  end = clampToStreamEnd(end, s);
  return EndDecision{
      end, std::max<int64_t>(end - silence_start, 0),
      std::max<int64_t>(silence_start - speech_start, 0) >= s.params.min_speech_samples};
}

int64_t StreamingVadSegmenter::clampToStreamStart(int64_t p, const Step& s) const {
  return s.limits.stream_start ? std::max(p, *s.limits.stream_start) : p;
}

int64_t StreamingVadSegmenter::clampToStreamEnd(int64_t p, const Step& s) const {
  return s.limits.stream_end ? std::min(p, *s.limits.stream_end) : p;
}

int64_t StreamingVadSegmenter::clampToPreviousOutputEnd(int64_t p) const {
  return previous_output_end_ ? std::max(p, *previous_output_end_) : p;
}

void StreamingVadSegmenter::confirmSpeech(int64_t segment_start, const Step& s) {
  s.actions.push_back(ConfirmSpeechAction{segment_start});
}

void StreamingVadSegmenter::finalizeSpeechEnd(const EndDecision& decision, int64_t speech_end,
                                              const Step& s) {
  s.actions.push_back(EndSpeechAction{decision.end, speech_end, decision.tail});
  // Becomes the lower bound for the next segment's start; a dropped segment leaves it alone,
  // having output nothing.
  previous_output_end_ = decision.end;
  state_ = IdleState{};
}

void StreamingVadSegmenter::dropCurrentSegment(const Step& s) {
  s.actions.push_back(DropSegmentAction{});
  state_ = IdleState{};
}

void StreamingVadSegmenter::stepIdle(const StepInput& in, const Step& s) {
  if (!in.is_speech) return;
  const StartDecision d = computeStartDecision(in, s);
  s.actions.push_back(StartSpeechCandidateAction{d.segment_start, d.preroll_used, d.skip, d.count});
  // One frame can be enough: 512 samples against a minimum of 400. The start action is already
  // queued, so the confirmation has candidate audio to release.
  if (d.confirm_now) {
    confirmSpeech(d.segment_start, s);
    state_ = ConfirmedState{d.segment_start, d.speech_start};
  } else {
    state_ = CandidateState{d.segment_start, d.speech_start};
  }
}

void StreamingVadSegmenter::stepCandidate(const StepInput& in, const Step& s, CandidateState st) {
  if (in.is_silence) {
    // The frame goes to the pending buffer, not the candidate, since it may prove to be a gap
    // within speech or the tail after it.
    s.actions.push_back(BeginPendingSilenceAction{in.start, 0, in.length});
    // The first silent frame counts toward the pause only when no pause is needed.
    if (auto d = computeEndDecision(in, s, st.segment_start, st.speech_start, in.end, in.start)) {
      if (d->keep) {
        // Confirmation has to precede the end action, so that the start event and candidate audio
        // come out first.
        confirmSpeech(st.segment_start, s);
        finalizeSpeechEnd(*d, in.start, s);
      } else {
        dropCurrentSegment(s);
      }
    } else {
      state_ = CandidatePendingEndState{st.segment_start, st.speech_start, in.end, in.start};
    }
    return;
  }
  s.actions.push_back(AppendSpeechCandidateFrameAction{0, in.length});
  // Tested after the append, so the released audio includes this frame. With speech from 0, a
  // minimum of 1000 and 512-sample frames, the second frame confirms at 1024.
  if (std::max<int64_t>(in.end - st.speech_start, 0) >= s.params.min_speech_samples) {
    confirmSpeech(st.segment_start, s);
    state_ = ConfirmedState{st.segment_start, st.speech_start};
  } else {
    state_ = st;
  }
}

void StreamingVadSegmenter::stepConfirmed(const StepInput& in, const Step& s, ConfirmedState st) {
  if (in.is_silence) {
    s.actions.push_back(BeginPendingSilenceAction{in.start, 0, in.length});
    if (auto d = computeEndDecision(in, s, st.segment_start, st.speech_start, in.end, in.start)) {
      finalizeSpeechEnd(*d, in.start, s);
    } else {
      state_ = ConfirmedPendingEndState{st.segment_start, st.speech_start, in.end, in.start};
    }
    return;
  }
  s.actions.push_back(AppendSpeechToOutputAction{in.start, 0, in.length});
  state_ = st;
}

void StreamingVadSegmenter::stepCandidatePendingEnd(const StepInput& in, const Step& s,
                                                    CandidatePendingEndState st) {
  if (in.is_speech) {
    s.actions.push_back(FlushPendingSilenceAction{false, st.silence_start});
    // The original speech start is passed on, so the bridged pause counts toward the minimum
    // speech length.
    stepCandidate(in, s, {st.segment_start, st.speech_start});
    return;
  }
  s.actions.push_back(AppendPendingSilenceFrameAction{0, in.length});
  // An in-between frame is buffered but cannot close the segment. Its time still counts, because
  // the pause is measured by positions, so the next silent frame may end it.
  if (!in.is_silence) return;
  if (auto d = computeEndDecision(in, s, st.segment_start, st.speech_start, st.silence_mark,
                                  st.silence_start)) {
    if (d->keep) {
      confirmSpeech(st.segment_start, s);
      finalizeSpeechEnd(*d, st.silence_start, s);
    } else {
      dropCurrentSegment(s);
    }
  }
}

// A start event has already been requested for this segment, so it can only resume or end, not be
// dropped as too short.
void StreamingVadSegmenter::stepConfirmedPendingEnd(const StepInput& in, const Step& s,
                                                    ConfirmedPendingEndState st) {
  if (in.is_speech) {
    s.actions.push_back(FlushPendingSilenceAction{true, st.silence_start});
    stepConfirmed(in, s, {st.segment_start, st.speech_start});
    return;
  }
  s.actions.push_back(AppendPendingSilenceFrameAction{0, in.length});
  if (!in.is_silence) return;
  if (auto d = computeEndDecision(in, s, st.segment_start, st.speech_start, st.silence_mark,
                                  st.silence_start)) {
    finalizeSpeechEnd(*d, st.silence_start, s);  // whatever the keep flag says
  }
}

}  // namespace vocarin
