#pragma once

// The processing graph of one live stream:
//   stream audio -> voice-activity engine (optional) -> timeline reconciler -> processor
//   -> timeline reconciler -> user's stream callback
// Each stage hands its output to the next through a callback installed here; everything runs
// synchronously on the thread that feeds or finishes the pipeline. The first failure of any
// stage becomes the stream's single StreamError.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "stream_pipeline_health_manager.h"
#include "stream_processor.h"
#include "stream_processor_factory.h"
#include "streaming_vad_engine.h"
#include "timeline_reconciler.h"
#include "vocarin/asr_records.h"
#include "vocarin/stream_params.h"

namespace vocarin {

// What the user's stream callback threw, as a message, with the original nested inside so it
// can be rethrown unchanged to whoever fed the pipeline.
class UserCallbackException : public std::runtime_error, public std::nested_exception {
 public:
  // Call only while handling the callback's exception.
  UserCallbackException();

 private:
  static std::string generate_message();
};

// Runs one stage operation under the health manager: nothing once the stream has failed; a
// non-zero Result or an exception is reported as the failure; a UserCallbackException passes
// through untouched.
class StreamPipelineNodeRunner {
 public:
  explicit StreamPipelineNodeRunner(StreamPipelineHealthManager& health) : health_(health) {}

  template <typename Node>
  void run(Node&& node) {
    if (!health_.isHealthy()) return;
    try {
      if constexpr (std::is_same_v<std::invoke_result_t<Node>, Result>) {
        const Result result = node();
        if (result.code != 0) health_.reportFailure(result.message);
      } else {
        node();
      }
    } catch (const UserCallbackException&) {
      throw;
    } catch (const std::exception& e) {
      health_.reportFailure(e.what());
    } catch (...) {
      health_.reportFailure("Unknown exception running stream pipeline node");
    }
  }

 private:
  StreamPipelineHealthManager& health_;
};

// Calls `callback`; anything it throws leaves as a UserCallbackException.
void callUserCallback(const StreamResultCallback& callback, const StreamResult& result);

class StreamPipeline {
 public:
  // Builds and wires the stages (loading the voice-activity model, when asked, on this
  // thread). Throws on any failure.
  StreamPipeline(StreamInitParams params, StreamResultCallback callback,
                 const StreamProcessorFactory& factory);
  ~StreamPipeline();
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  // Feeds one batch of stream audio. Stage failures are reported to the user; only an
  // exception of the user's callback comes out, as the callback threw it.
  void addAudioChunk(std::unique_ptr<OwnedInternalStreamAudioChunk> chunk);
  // Ends the stream: flushes the voice-activity stage, finishes the processor with the mode,
  // resets the reconciler. Does nothing once the stream has failed.
  void finish(const StreamFinishParams& params);

  bool isHealthy() const { return health_manager_.isHealthy(); }
  // The message of the stream's failure (the one its StreamError carried); nullopt while
  // healthy.
  std::optional<std::string> failure() const { return health_manager_.failure(); }

 private:
  std::unique_ptr<StreamProcessor> buildStreamProcessor(const StreamProcessorFactory& factory,
                                                        ProcessorParams params);
  std::unique_ptr<TimelineReconciler> buildTimelineReconciler();
  std::unique_ptr<StreamingVadEngine> buildVadEngine(const StreamingVadParams& params);
  void wireTimelineReconcilerToStreamProcessor(TimelineReconciler& reconciler);
  void wireStreamProcessorToTimelineReconciler(StreamProcessor& processor);
  void wireTimelineReconcilerToUserCallback(TimelineReconciler& reconciler);
  void wireVadToTimelineReconciler(StreamingVadEngine& vad);

  // Declared first so the stages, which refer to it, go before it.
  StreamResultCallback user_callback_;
  StreamPipelineHealthManager health_manager_;
  StreamPipelineNodeRunner node_runner_;
  std::unique_ptr<StreamingVadEngine> vad_engine_;
  std::unique_ptr<TimelineReconciler> timeline_reconciler_;
  std::unique_ptr<StreamProcessor> processor_;
};

}  // namespace vocarin
