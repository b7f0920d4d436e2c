#pragma once

#include <memory>

#include "engine_records.h"

namespace vocarin {

// One open model-native stream. Used by one thread at a time; callbacks run on the thread of
// the call that produced them. Failures are thrown as std::runtime_error.
class StreamingTranscriptionSession {
 public:
  // Closes the session; audio still pending is dropped.
  virtual ~StreamingTranscriptionSession() = default;

  // Feeds samples and delivers every piece they decode to before returning.
  virtual void addAudioChunk(const StreamingTranscriptionAudioChunk& chunk) = 0;

  // Flush: decodes what is left, then closes. Any other mode closes without decoding. Only
  // the first call acts; addAudioChunk afterwards fails.
  virtual void finish(const StreamFinishParams& params) = 0;
};

// Model-native streaming, found by a run-time cast of the engine the pipeline owns.
class StreamingTranscriptionEngine {
 public:
  virtual ~StreamingTranscriptionEngine() = default;

  // Throws std::runtime_error when no model is loaded or the loaded one cannot stream.
  virtual std::unique_ptr<StreamingTranscriptionSession> createStreamingTranscriptionSession(
      StreamingTranscriptionSessionConfig config, StreamingTranscriptionCallback callback) = 0;
};

}  // namespace vocarin
