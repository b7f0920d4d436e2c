#pragma once

// The one place where the two builds differ: harlow.node (HARLOW_ENGINE_TYPE 1) makes the
// llama engine, harlow_mlx_velder.node (2) the MLX one.

#include <cstdint>
#include <memory>
#include <string>

#include "harlow/llm.h"

// The engine for `type`, or null when this build does not make engines of that type.
std::unique_ptr<harlow::LLM> CreateEngine(std::int32_t type);

// Stops the prediction named `request_id` through this build's engine class; answers false
// (having done nothing) when `engine` is not of that class.
bool StopRequestOnConcreteEngine(harlow::LLM* engine, const std::string& request_id);
