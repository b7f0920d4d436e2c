/*
 * Default behaviour for a voice-activity stage: the stream operations report failure through their
 * Result, while the callback setter and emitter work fully, so derived engines can share them to
 * deliver events.
 */
#include "streaming_vad_engine.h"

#include <stdexcept>

namespace vocarin {

namespace {
Result notImplemented() { return Result(-1, "Streaming VAD is not implemented"); }
}  // namespace

Result StreamingVadEngine::load(const StreamingVadParams&) { return notImplemented(); }
Result StreamingVadEngine::initStream(const StreamingVadParams&) { return notImplemented(); }
Result StreamingVadEngine::addAudioChunk(std::unique_ptr<OwnedInternalStreamAudioChunk>) {
  return notImplemented();
}
Result StreamingVadEngine::finish(FinishMode) { return notImplemented(); }

void StreamingVadEngine::setOutputEventCallback(StreamingVadEventCallback callback) {
  // Checked before the assignment, so a rejected callback leaves the earlier one in place.
  if (!callback) throw std::invalid_argument("VAD engine output callback cannot be null");
  output_callback_ = std::move(callback);
}

// Ownership of the event passes to the callback.
void StreamingVadEngine::emitOutputEvent(std::unique_ptr<StreamingVadEvent> event) const {
  if (!output_callback_) throw std::runtime_error("VAD engine output callback not set");
  output_callback_(std::move(event));
}

}  // namespace vocarin
