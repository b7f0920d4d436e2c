/*
 * Chooses a processor by the index of the parameter variant and moves the matching alternative
 * into its constructor along with the engine. Whether the engine can also stream is settled once,
 * at construction, and matters only to the last choice.
 */
#include "stream_processor_factory.h"

#include <stdexcept>

#include "full_buffer_stream_processor.h"
#include "local_agreement_stream_processor.h"
#include "n_segment_stream_processor.h"
#include "native_stream_processor.h"
#include "non_streaming_asr_engine.h"
#include "parakeet_stream_processor.h"
#include "streaming_transcription_engine.h"

namespace vocarin {

// The pointer form of dynamic_cast gives null for an engine without streaming support, so
// construction succeeds and only build can refuse.
StreamProcessorFactory::StreamProcessorFactory(NonStreamingAsrEngine& engine)
    : engine_(engine), streaming_engine_(dynamic_cast<StreamingTranscriptionEngine*>(&engine)) {}

std::unique_ptr<StreamProcessor> StreamProcessorFactory::build(ProcessorParams params) const {
  // The numbers follow the order of the variant's alternatives; if the two drift apart, std::get
  // throws std::bad_variant_access.
  switch (params.index()) {
    case 0:
      return std::make_unique<FullBufferStreamProcessor>(
          engine_, std::get<FullBufferProcessorParams>(std::move(params)));
    case 1:
      return std::make_unique<LocalAgreementStreamProcessor>(
          engine_, std::get<LocalAgreementProcessorParams>(std::move(params)));
    case 2:
      return std::make_unique<NSegmentStreamProcessor>(
          engine_, std::get<NSegmentProcessorParams>(std::move(params)));
    case 3:
      return std::make_unique<ParakeetStreamProcessor>(
          engine_, std::get<ParakeetProcessorParams>(std::move(params)));
    default:
      if (streaming_engine_ == nullptr) {
        throw std::runtime_error(
            "NativeStreamProcessor requires a StreamingTranscriptionEngine backend");
      }
      return std::make_unique<NativeStreamProcessor>(
          *streaming_engine_, std::get<NativeStreamProcessorParams>(std::move(params)));
  }
}

}  // namespace vocarin
