/*
 * Binds the build to one engine class, chosen at compile time by HARLOW_ENGINE_TYPE, for both
 * creating an engine and stopping a single request on it.
 */
#include "engine_variant.h"

#include "harlow/engines.h"

#if HARLOW_ENGINE_TYPE == 2
using ConcreteEngine = harlow::MLXVelderEngine;
#elif HARLOW_ENGINE_TYPE == 1
using ConcreteEngine = harlow::LlamaV4;
#else
#error "HARLOW_ENGINE_TYPE must be 1 (llama) or 2 (MLX)"
#endif

std::unique_ptr<harlow::LLM> CreateEngine(std::int32_t type) {
  if (type != HARLOW_ENGINE_TYPE) return nullptr;
#if HARLOW_ENGINE_TYPE == 2
  auto logger = std::make_shared<orlix::diagnostics::Logger>(2, "MLXVelderEngine");
  return std::make_unique<harlow::MLXVelderEngine>(false, std::move(logger));
#else
  return std::make_unique<harlow::LlamaV4>(false);
#endif
}

bool StopRequestOnConcreteEngine(harlow::LLM* engine, const std::string& request_id) {
  // The request-id stop is called on the concrete class, hence the cast; a null engine also yields
  // null here and answers false.
  auto* concrete = dynamic_cast<ConcreteEngine*>(engine);
  if (concrete == nullptr) return false;
  concrete->stopGenerating(request_id);
  return true;
}
