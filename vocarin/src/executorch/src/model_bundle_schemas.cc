/*
 * Holds the JSON Schema texts for the envelope and for each model kind's manifest, and hands each
 * out as a JSON value parsed once. The bundle resolver applies the envelope schema first, then the
 * one for the kind it names.
 */
#include "model_bundle_schemas.h"

namespace vocarin {

// Requires only that model_manifest is an object; its contents are left to the schema of the kind.
// model_type may be any string, so an unknown name passes here and is refused later.
const char* const kEtModelConfigEnvelopeSchemaJson = R"json({
  "type": "object",
  "required": ["model_type", "model_manifest"],
  "properties": {
    "model_type": {"type": "string"},
    "model_manifest": {"type": "object"}
  },
  "additionalProperties": true
})json";

// data_path is not required and may be null. Undeclared keys pass at both levels, so a manifest
// can carry extra fields.
const char* const kEtModelConfigParakeetTdtSchemaJson = R"json({
  "type": "object",
  "required": ["artifacts"],
  "properties": {
    "artifacts": {
      "type": "object",
      "required": ["model_pte", "tokenizer"],
      "properties": {
        "model_pte": {"type": "string"},
        "tokenizer": {"type": "string"},
        "data_path": {"anyOf": [{"type": "string"}, {"type": "null"}]}
      },
      "additionalProperties": true
    }
  },
  "additionalProperties": true
})json";

const char* const kEtModelConfigVoxtralRealtimeSchemaJson = R"json({
  "type": "object",
  "required": ["artifacts"],
  "properties": {
    "artifacts": {
      "type": "object",
      "required": ["model_pte", "preprocessor_pte", "tokenizer"],
      "properties": {
        "model_pte": {"type": "string"},
        "preprocessor_pte": {"type": "string"},
        "tokenizer": {"type": "string"},
        "data_path": {"anyOf": [{"type": "string"}, {"type": "null"}]}
      },
      "additionalProperties": true
    }
  },
  "additionalProperties": true
})json";

const nlohmann::json& etModelConfigEnvelopeSchema() {
  static const nlohmann::json schema = nlohmann::json::parse(kEtModelConfigEnvelopeSchemaJson);
  return schema;
}

const nlohmann::json& etModelConfigParakeetTdtSchema() {
  static const nlohmann::json schema = nlohmann::json::parse(kEtModelConfigParakeetTdtSchemaJson);
  return schema;
}

const nlohmann::json& etModelConfigVoxtralRealtimeSchema() {
  static const nlohmann::json schema =
      nlohmann::json::parse(kEtModelConfigVoxtralRealtimeSchemaJson);
  return schema;
}

}  // namespace vocarin
