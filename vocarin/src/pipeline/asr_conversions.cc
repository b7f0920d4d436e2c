/*
 * Translates records at the edge of AsrEngine in both directions: audio and parameters on the way
 * in, segments on the way back through the wrapped callback. Audio goes in as pointer and length
 * without a copy, while strings held in by-value parameters are moved.
 */
#include "asr_conversions.h"

namespace vocarin {

NonOwningEncodedAudioData convertEncodedAudioData(const EncodedAudioData& audio) {
  return {audio.data.data(), audio.data.size()};
}

NonOwningPCMAudioData convertPCMAudioData(const PCMAudioData& audio) {
  return {audio.data.data(), audio.data.size(), audio.sample_rate};
}

InternalAudioData convertAudioData(const AudioData& audio) {
  if (const auto* encoded = std::get_if<EncodedAudioData>(&audio)) {
    return convertEncodedAudioData(*encoded);
  }
  return convertPCMAudioData(std::get<PCMAudioData>(audio));
}

InternalTranscribeParams convertTranscribeParams(TranscribeParams params) {
  InternalTranscribeParams out;
  out.vad_option = std::move(params.vad_model_path);
  return out;
}

TranscribedSegment convertToTranscribedSegment(InternalTranscribedSegment segment) {
  return {std::move(segment.text), segment.start_time_ms, segment.end_time_ms};
}

InternalStreamAudioChunk convertStreamAudioChunk(const StreamAudioChunk& chunk) {
  return {chunk.data.data(), chunk.data.size(), chunk.sample_rate};
}

InternalSegmentCallback wrapTranscriptionCallback(SegmentCallback callback) {
  // Tested before wrapping because a lambda around an empty function is itself a non-empty
  // function, so a null check further down would pass and the call would fail only at the first
  // segment.
  if (!callback) return {};
  return [callback = std::move(callback)](InternalTranscribedSegment segment) {
    callback(convertToTranscribedSegment(std::move(segment)));
  };
}

}  // namespace vocarin
