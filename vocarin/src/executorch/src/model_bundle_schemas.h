#pragma once

#include <nlohmann/json.hpp>

namespace vocarin {

// JSON Schema texts of a model directory's et_model_config.json (the envelope) and of its
// model_manifest for each model kind. NUL-terminated.
extern const char* const kEtModelConfigEnvelopeSchemaJson;
extern const char* const kEtModelConfigParakeetTdtSchemaJson;
extern const char* const kEtModelConfigVoxtralRealtimeSchemaJson;

// Each schema text parsed on first use (safe when threads race to it) and kept for the life
// of the process. A parse failure is thrown and retried on the next call.
const nlohmann::json& etModelConfigEnvelopeSchema();
const nlohmann::json& etModelConfigParakeetTdtSchema();
const nlohmann::json& etModelConfigVoxtralRealtimeSchema();

}  // namespace vocarin
