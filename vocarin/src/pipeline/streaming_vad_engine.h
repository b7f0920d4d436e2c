#pragma once

// The optional voice-activity stage of a stream: stream audio in, only the audio of detected
// speech out, with markers where speech starts and ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "stream_processor.h"
#include "vocarin/engine_params.h"
#include "vocarin/result.h"
#include "vocarin/stream_params.h"

namespace vocarin {

// A contiguous run of kept audio at its stream position.
struct SpeechAudioEvent {
  std::vector<float> samples;
  int32_t sample_rate = 0;
  int64_t stream_start_sample = 0;
};

// Where a confirmed speech segment begins (its padding included).
struct SpeechStartEvent {
  int64_t stream_sample = 0;
};

// Where that segment ends (its padding included).
struct SpeechEndEvent {
  int64_t stream_sample = 0;
};

using StreamingVadEvent = std::variant<SpeechAudioEvent, SpeechStartEvent, SpeechEndEvent>;
using StreamingVadEventCallback = std::function<void(std::unique_ptr<StreamingVadEvent>)>;

// Base of the voice-activity engines. Expected order of calls: load, initStream,
// setOutputEventCallback, addAudioChunk..., finish. The base answers every operation with
// code -1 "Streaming VAD is not implemented". Used by one thread at a time.
class StreamingVadEngine {
 public:
  StreamingVadEngine() = default;
  virtual ~StreamingVadEngine() = default;
  StreamingVadEngine(const StreamingVadEngine&) = delete;
  StreamingVadEngine& operator=(const StreamingVadEngine&) = delete;

  virtual Result load(const StreamingVadParams& params);
  virtual Result initStream(const StreamingVadParams& params);
  // Events leave through the output callback, synchronously, during this call.
  virtual Result addAudioChunk(std::unique_ptr<OwnedInternalStreamAudioChunk> chunk);
  virtual Result finish(FinishMode mode);

  // Throws std::invalid_argument for an empty callback.
  void setOutputEventCallback(StreamingVadEventCallback callback);

 protected:
  // Throws std::runtime_error when no callback is set; exceptions from it pass through.
  void emitOutputEvent(std::unique_ptr<StreamingVadEvent> event) const;

 private:
  StreamingVadEventCallback output_callback_;
};

}  // namespace vocarin
