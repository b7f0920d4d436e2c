/*
 * Builds the stages of a live stream, links them with callbacks and pushes audio through them. One
 * addAudioChunk() call can run down the whole chain as nested calls, each stage operation guarded
 * by the node runner. The health manager is shared by the stages: after a failure is reported, the
 * callbacks and entry points return early. What the user's callback throws takes another route: it
 * is wrapped so the runners let it pass, then unwrapped at addAudioChunk() or finish().
 */
#include "stream_pipeline.h"

#include <string>
#include <utility>

#include "executorch_streaming_vad_engine.h"

namespace vocarin {

// The nested_exception base captures the current exception by itself, so both the message and the
// nested original depend on being inside a catch block.
UserCallbackException::UserCallbackException() : std::runtime_error(generate_message()) {}

std::string UserCallbackException::generate_message() {
  std::string message = "StreamPipeline user callback threw";
  // Rethrowing is the way to reach the text of an exception of unknown type: a
  // runtime_error("boom") gives "StreamPipeline user callback threw: boom". With no current
  // exception the bare phrase remains.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message += std::string(": ") + e.what();
    } catch (...) {
      message += ": (Non-standard exception type)";
    }
  }
  return message;
}

void callUserCallback(const StreamResultCallback& callback, const StreamResult& result) {
  try {
    callback(result);
  } catch (...) {
    throw UserCallbackException();
  }
}

namespace {

// Runs `body`; a UserCallbackException coming out of it is replaced by the exception it
// carries, so the caller sees what the user's callback threw.
template <typename Body>
void unwrapUserCallbackException(Body&& body) {
  try {
    body();
  } catch (const UserCallbackException& e) {
    // Throws the captured original, so control does not continue past this call.
    e.rethrow_nested();
  }
}

}  // namespace

// Builds the stages first and wires them afterwards, since the wiring needs the finished objects.
// The health manager's reporter uses `user_callback_`, which is declared earlier and so is already
// initialized. Construction failures are thrown, not sent to the callback.
StreamPipeline::StreamPipeline(StreamInitParams params, StreamResultCallback callback,
                               const StreamProcessorFactory& factory)
    : user_callback_(std::move(callback)),
      health_manager_([this](std::string message) {
        callUserCallback(user_callback_,
                         StreamResult(std::in_place_index<2>, StreamError{std::move(message)}));
      }),
      node_runner_(health_manager_) {
  // Checked before a stage exists, because failures are reported through this callback.
  if (!user_callback_) {
    throw std::runtime_error("StreamPipeline initialized with an invalid user callback");
  }
  processor_ = buildStreamProcessor(factory, std::move(params.processor_params));
  timeline_reconciler_ = buildTimelineReconciler();
  // Without these parameters the pointer stays null, and addAudioChunk() feeds the reconciler
  // directly.
  if (params.vad_params) vad_engine_ = buildVadEngine(*params.vad_params);
  wireTimelineReconcilerToStreamProcessor(*timeline_reconciler_);
  wireStreamProcessorToTimelineReconciler(*processor_);
  wireTimelineReconcilerToUserCallback(*timeline_reconciler_);
  if (vad_engine_) wireVadToTimelineReconciler(*vad_engine_);
}

StreamPipeline::~StreamPipeline() = default;

std::unique_ptr<StreamProcessor> StreamPipeline::buildStreamProcessor(
    const StreamProcessorFactory& factory, ProcessorParams params) {
  std::unique_ptr<StreamProcessor> processor = factory.build(std::move(params));
  if (!processor)
    throw std::runtime_error("StreamProcessorFactory returned a null StreamProcessor");
  return processor;
}

std::unique_ptr<TimelineReconciler> StreamPipeline::buildTimelineReconciler() {
  return std::make_unique<TimelineReconciler>();
}

// The model must be loaded before its stream is initialized. A non-zero code from either step
// becomes an exception that leaves the constructor.
std::unique_ptr<StreamingVadEngine> StreamPipeline::buildVadEngine(
    const StreamingVadParams& params) {
  auto vad = std::make_unique<ExecuTorchStreamingVadEngine>();
  Result loaded = vad->load(params);
  if (loaded.code != 0) throw std::runtime_error(loaded.message);
  Result started = vad->initStream(params);
  if (started.code != 0) throw std::runtime_error(started.message);
  return vad;
}

void StreamPipeline::wireTimelineReconcilerToStreamProcessor(TimelineReconciler& reconciler) {
  reconciler.setOutputEvent(
      kFlatTimelineAudioEvent,
      ProcessorAudioCallback([this](std::unique_ptr<OwnedProcessorAudioChunk> chunk) {
        // Stages may go on emitting after a failure, so each callback drops what arrives then,
        // before looking at the pointer.
        if (!health_manager_.isHealthy()) return;
        if (!chunk) {
          health_manager_.reportFailure(
              "StreamPipeline received null processor audio from TimelineReconciler");
          return;
        }
        // Returning the Result lets the runner turn a non-zero code into the stream's failure.
        // Without the return, it would go unnoticed.
        node_runner_.run([&] { return processor_->addAudioChunk(std::move(chunk)); });
      }));
}

void StreamPipeline::wireStreamProcessorToTimelineReconciler(StreamProcessor& processor) {
  processor.setOutputCallback([this](std::unique_ptr<ProcessorOutput> output) {
    if (!health_manager_.isHealthy()) return;
    if (!output) {
      health_manager_.reportFailure("StreamPipeline received null stream processor output");
      return;
    }
    // Second entry into the reconciler: audio has passed through it on the way to the processor,
    // and the text comes back to be reconciled.
    node_runner_.run([&] { timeline_reconciler_->addProcessorOutput(std::move(output)); });
  });
}

void StreamPipeline::wireTimelineReconcilerToUserCallback(TimelineReconciler& reconciler) {
  reconciler.setOutputEvent(
      kReconciledOutputEvent, OutputCallback([this](std::unique_ptr<ReconciledOutput> output) {
        if (!health_manager_.isHealthy()) return;
        if (!output) {
          health_manager_.reportFailure(
              "StreamPipeline received null reconciled stream processor output");
          return;
        }
        // Moves whichever alternative the output holds into the matching StreamResult alternative.
        StreamResult result = std::visit(
            [](auto&& value) { return StreamResult(std::move(value)); }, std::move(*output));
        // Called without a node runner of its own. Anything thrown is already a
        // UserCallbackException, which the runners further up pass on instead of reporting it as a
        // stage failure.
        callUserCallback(user_callback_, result);
      }));
}

void StreamPipeline::wireVadToTimelineReconciler(StreamingVadEngine& vad) {
  vad.setOutputEventCallback([this](std::unique_ptr<StreamingVadEvent> event) {
    if (!health_manager_.isHealthy()) return;
    if (!event) {
      health_manager_.reportFailure("StreamPipeline received a null VAD event");
      return;
    }
    auto* audio = std::get_if<SpeechAudioEvent>(event.get());
    if (audio == nullptr) return;  // speech start and end change nothing downstream
    auto chunk = std::make_unique<OwnedInternalStreamAudioChunk>();
    // Takes over the event's samples without copying them. The start position goes along, so
    // speech keeps its place in the original stream.
    chunk->samples = std::move(audio->samples);
    chunk->sample_rate = audio->sample_rate;
    chunk->stream_start_sample = audio->stream_start_sample;
    node_runner_.run([&] { timeline_reconciler_->addAudioChunk(std::move(chunk)); });
  });
}

void StreamPipeline::addAudioChunk(std::unique_ptr<OwnedInternalStreamAudioChunk> chunk) {
  if (!health_manager_.isHealthy()) return;
  // The null report sits inside the wrapper as well, because reporting calls the user's callback,
  // which may throw.
  unwrapUserCallbackException([&] {
    if (!chunk) {
      health_manager_.reportFailure("StreamPipeline received a null audio chunk");
      return;
    }
    if (vad_engine_) {
      // The voice-activity engine returns a Result for the runner to check. For the reconciler
      // call below, the runner catches exceptions.
      node_runner_.run([&] { return vad_engine_->addAudioChunk(std::move(chunk)); });
    } else {
      node_runner_.run([&] { timeline_reconciler_->addAudioChunk(std::move(chunk)); });
    }
  });
}

// Finishes the stages from upstream to downstream. The voice-activity engine goes first because it
// may still release speech, which has to reach the processor before that is finished. The
// processor's last output in turn needs the reconciler, so that comes last. Health is tested again
// between steps, since any of them can fail the stream.
void StreamPipeline::finish(const StreamFinishParams& params) {
  if (!health_manager_.isHealthy()) return;
  unwrapUserCallbackException([&] {
    if (vad_engine_ && health_manager_.isHealthy()) {
      node_runner_.run([&] { return vad_engine_->finish(params.mode); });
    }
    if (health_manager_.isHealthy()) {
      node_runner_.run([&] { return processor_->finish(params); });
    }
    if (health_manager_.isHealthy()) timeline_reconciler_->finish(params);
  });
}

}  // namespace vocarin
