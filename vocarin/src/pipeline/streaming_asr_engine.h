#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "audio_buffer.h"
#include "stream_audio.h"
#include "stream_pipeline.h"
#include "vocarin/engine_params.h"
#include "vocarin/result.h"

namespace vocarin {

// The stream's worker thread: takes everything queued as one batch, numbers it on the stream
// timeline and feeds it to the pipeline, until the buffer is finished and drained.
class AsrThreadManager {
 public:
  AsrThreadManager(AudioBuffer& buffer, StreamPipeline& pipeline);
  // Finishes the buffer and joins the worker if it was not joined (it drains the queue first).
  ~AsrThreadManager();
  AsrThreadManager(const AsrThreadManager&) = delete;
  AsrThreadManager& operator=(const AsrThreadManager&) = delete;

  // Code 1 "Thread manager already running" while the worker runs. Throws std::system_error
  // when no thread can be made.
  Result start();
  void join();
  // True only once the worker has begun.
  bool isRunning() const { return running_.load(); }

 private:
  void workerLoop();

  AudioBuffer& buffer_;
  StreamPipeline& pipeline_;
  std::thread worker_;
  std::atomic<bool> running_{false};
};

// One open live stream: its audio queue, its pipeline and the worker between them.
class StreamingAsrEngine {
 public:
  // Takes the pipeline over and starts the worker.
  explicit StreamingAsrEngine(std::unique_ptr<StreamPipeline> pipeline);
  // Joins the worker after it has drained the queue; the pipeline is not finished.
  ~StreamingAsrEngine();
  StreamingAsrEngine(const StreamingAsrEngine&) = delete;
  StreamingAsrEngine& operator=(const StreamingAsrEngine&) = delete;

  // Copies the samples into the queue: code 0, or 1 "Failed to buffer audio chunk".
  Result addAudioChunk(const InternalStreamAudioChunk& chunk);
  // Ends the queue, waits until the worker has fed every queued sample through the pipeline,
  // then finishes the pipeline on this thread. A stream that failed answers code 1 with its
  // failure's message. A second call answers code 0 and does nothing.
  Result finish(const StreamFinishParams& params);

 private:
  AudioBuffer buffer_;
  std::unique_ptr<StreamPipeline> pipeline_;
  AsrThreadManager thread_manager_;
};

}  // namespace vocarin
