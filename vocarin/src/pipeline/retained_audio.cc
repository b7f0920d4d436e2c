/*
 * Checks incoming chunks, decides when retained audio is due for another pass, prepares that
 * pass's options and cuts audio that is finished with. The buffer and the transcribed count belong
 * together: the count covers samples from the buffer's start, so cadenceReached can subtract it
 * from the buffer's length and trimRetainedAudio must lower both by the same amount. settledCut
 * only proposes a position and changes nothing.
 */
#include "retained_audio.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

namespace vocarin {

std::optional<Result> refuseChunk(const OwnedProcessorAudioChunk* chunk) {
  if (chunk == nullptr || chunk->samples.empty()) return Result(1, "Empty audio chunk received");
  if (chunk->sample_rate != kPcmSampleRate) {
    return Result(1, "PCM sample rate must be " + std::to_string(kPcmSampleRate) + " Hz, got " +
                         std::to_string(chunk->sample_rate) + " Hz");
  }
  return std::nullopt;
}

bool cadenceReached(const FlatAudioBuffer& buffer, uint64_t transcribed_sample_count,
                    int32_t cadence_ms) {
  if (buffer.empty()) return false;
  // Signed, so a count above the buffer's length gives a negative number instead of a huge one. At
  // 16000 Hz and 500 ms, 20000 held and 12000 transcribed leave 8000, which just reaches the
  // cadence.
  const int64_t fresh =
      static_cast<int64_t>(buffer.sampleCount()) - static_cast<int64_t>(transcribed_sample_count);
  return fresh >= static_cast<int64_t>(buffer.sampleRateHz()) * cadence_ms / 1000;
}

InternalTranscribeParams promptedTranscribeParams(const std::vector<int32_t>& prompt) {
  InternalTranscribeParams params;
  params.extra_optional_int = 5;
  params.init_prompt = InitPrompt{std::span<const int32_t>(prompt.data(), prompt.size())};
  params.extra_flag_1 = true;
  params.include_tokens = true;
  params.extra_flag_2 = true;
  return params;
}

uint64_t trimRetainedAudio(FlatAudioBuffer& buffer, uint64_t& transcribed_sample_count,
                           int64_t cut) {
  if (buffer.startSample() >= cut) {
    throw std::runtime_error("Cannot trim to " + std::to_string(buffer.msFromSamples(cut)) +
                             "ms because audio buffer already starts at " +
                             std::to_string(buffer.startMs()) + "ms");
  }
  // Read before the trim, which shrinks the buffer.
  const uint64_t held = buffer.sampleCount();
  const uint64_t removed = static_cast<uint64_t>(buffer.trimToSample(cut));
  if (removed >= held) {
    throw std::runtime_error("Cannot trim " + std::to_string(removed) +
                             " samples from audio buffer which only contains " +
                             std::to_string(held) + " samples");
  }
  // Keeps the unsigned subtraction below from wrapping around.
  if (removed > transcribed_sample_count) {
    throw std::runtime_error("Cannot trim " + std::to_string(removed) + " samples because only " +
                             std::to_string(transcribed_sample_count) +
                             " samples were transcribed");
  }
  transcribed_sample_count -= removed;
  return removed;
}

std::optional<int64_t> settledCut(const FlatAudioBuffer& buffer, const EncoderFrameGrid& grid,
                                  int64_t heard_end, int64_t last_segment_end,
                                  int32_t threshold_ms) {
  const int64_t start = buffer.startSample();
  if (heard_end <= start) return std::nullopt;
  const int64_t cut = start + grid.wholeFrames(heard_end - start);
  const int64_t silence = buffer.samplesFromMs(std::max(threshold_ms, kSettledSilenceMs));
  // The rounded cut is what must clear the silence, and exactly equal is not enough. At 16000 Hz
  // with 1280-sample frames, start 0 and heard_end 40000 give a cut of 39680; a segment ending at
  // 20000 leaves 19680, above 16000, so the cut stands.
  if (cut <= start || cut - last_segment_end <= silence) return std::nullopt;
  return cut;
}

}  // namespace vocarin
