#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "harlow/load_params.h"
#include "harlow/prediction.h"
#include "orlix/rag/records.h"
#include "orlix/shared/doc.h"

namespace harlow {

// The records an engine receives, as JSON for the introspection query: fields by their names
// in declared order, empty optionals as null, float32 values as the double they widen to
// (so a reader can compare them exactly with Math.fround).
nlohmann::ordered_json ToJson(const LoadParams& params);
nlohmann::ordered_json ToJson(const SamplingParams& params);
nlohmann::ordered_json ToJson(const InferenceParams& params);
nlohmann::ordered_json ToJson(const PredictionInput& input);
nlohmann::ordered_json ToJson(const PredictionConfig& config);
nlohmann::ordered_json ToJson(const orlix::rag::EmbModelLoadParams& params);
nlohmann::ordered_json ToJson(const orlix::rag::DocUploadParams& params);
nlohmann::ordered_json ToJson(const orlix::rag::RetrievalParams& params);
nlohmann::ordered_json ToJson(const orlix::shared::StandardDoc& doc);

// Compact text of a record, invalid UTF-8 replaced.
std::string Dump(const nlohmann::ordered_json& value);

}  // namespace harlow
