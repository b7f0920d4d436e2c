#pragma once

#include <memory>
#include <mutex>

#include "engine_records.h"
#include "stream_processor.h"
#include "streaming_transcription_engine.h"
#include "vocarin/stream_params.h"

namespace vocarin {

// Streams through a session that the model runtime decodes by itself: every chunk goes to the
// session, and every text piece the session decodes becomes an incremental result, final at
// once, with no speculative text and no times. Keeps no audio and no text of its own.
class NativeStreamProcessor : public StreamProcessor {
 public:
  // Opens the session; the runtime's exception (no model, a model that cannot stream) passes
  // through, so no processor exists without a session.
  NativeStreamProcessor(StreamingTranscriptionEngine& engine, NativeStreamProcessorParams params);
  ~NativeStreamProcessor() override;

  // The session's exceptions (a refused chunk, a failed model step, a model out of decoder
  // positions, a throwing output callback) pass through unchanged.
  Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) override;
  // Mode 1 has the session decode what it still holds; any other mode closes it without
  // decoding. Only the first successful finish acts; audio is refused afterwards.
  Result finish(const StreamFinishParams& params) override;

 private:
  // Runs on the thread of the session call that decoded `data`, with mutex_ held by that call.
  void handleTranscriptionCallback(const StreamingTranscriptionCallbackData& data) const;

  std::unique_ptr<StreamingTranscriptionSession> session_;
  bool finished_ = false;
  // Held for the whole of addAudioChunk and finish, the session's model steps and the output
  // callback included. Lock order: facade, this; the session takes no engine lock.
  std::mutex mutex_;
};

}  // namespace vocarin
