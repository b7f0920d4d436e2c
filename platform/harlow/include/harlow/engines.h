#pragma once

#include <memory>
#include <string>

#include "harlow/standin_engine.h"
#include "orlix/diagnostics/logger.h"

namespace harlow {

// The engine of the MLX variant.
class MLXVelderEngine : public StandInEngine {
 public:
  MLXVelderEngine(bool flag, std::shared_ptr<orlix::diagnostics::Logger> logger);
  // Stops the prediction with this request id; other predictions go on.
  void stopGenerating(const std::string& request_id) { StopRequest(request_id); }

 private:
  std::shared_ptr<orlix::diagnostics::Logger> logger_;
};

// The engine of the llama variant.
class LlamaV4 : public StandInEngine {
 public:
  explicit LlamaV4(bool flag);
  void stopGenerating(const std::string& request_id) { StopRequest(request_id); }
};

}  // namespace harlow
