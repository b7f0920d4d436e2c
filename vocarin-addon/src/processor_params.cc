#include "processor_params.h"

#include <string>
#include <utility>

#include "value_conversion.h"

namespace vocarin_addon {
namespace {

// Reads `key` into `field` when it is defined.
void ReadOptionalInt32(const Napi::Object& p, const char* key, int32_t& field) {
  if (HasDefined(p, key)) field = ReadInt32(p, key);
}
void ReadOptionalInt32(const Napi::Object& p, const char* key, std::optional<int32_t>& field) {
  if (HasDefined(p, key)) field = ReadInt32(p, key);
}

// Reads `key`, which must be defined, else throws a TypeError carrying `missing`.
int32_t ReadRequiredInt32(Napi::Env env, const Napi::Object& p, const char* key,
                          const char* missing) {
  if (!HasDefined(p, key)) ThrowTypeError(env, missing);
  return ReadInt32(p, key);
}

int32_t ReadCadence(Napi::Env env, const Napi::Object& p) {
  return ReadRequiredInt32(env, p, "transcribe_cadence_ms",
                           "'transcribe_cadence_ms' is required in processor_params");
}

// Each key read when defined, over the add-on's defaults, in field order.
vocarin::ParakeetProcessorParams ReadParakeet(const Napi::Object& p) {
  vocarin::ParakeetProcessorParams r = kParakeetDefaults;
  ReadOptionalInt32(p, "left_context_ms", r.left_context_ms);
  ReadOptionalInt32(p, "chunk_ms", r.chunk_ms);
  ReadOptionalInt32(p, "right_context_ms", r.right_context_ms);
  if (HasDefined(p, "max_symbols_per_step")) {
    r.max_symbols_per_step = p.Get("max_symbols_per_step").As<Napi::Number>().Int64Value();
  }
  ReadOptionalInt32(p, "max_speculative_lookahead_ms", r.max_speculative_lookahead_ms);
  ReadOptionalInt32(p, "window_prefill_speculative_cadence_ms",
                    r.window_prefill_speculative_cadence_ms);
  return r;
}

vocarin::FullBufferProcessorParams ReadFullBuffer(Napi::Env env, const Napi::Object& p) {
  return vocarin::FullBufferProcessorParams{ReadCadence(env, p)};
}

vocarin::UnitizationParams ReadUnitization(Napi::Env env, const Napi::Object& unitization) {
  if (!HasDefined(unitization, "type")) {
    ThrowTypeError(env, "Missing 'type' in unitization_params");
  }
  const std::string type = ReadString(unitization, "type");
  if (type == "token") return vocarin::TokenUnitizationParams{};
  if (type == "word") return vocarin::WordUnitizationParams{};
  ThrowTypeError(env, "Unsupported unitization_params type. Must be 'token' or 'word'");
}

vocarin::ComparatorParams ReadComparator(Napi::Env env, const Napi::Object& comparator) {
  if (!HasDefined(comparator, "type")) ThrowTypeError(env, "Missing 'type' in comparator_params");
  const std::string type = ReadString(comparator, "type");
  if (type == "token_id") return vocarin::TokenIdComparatorParams{};
  if (type != "text") {
    ThrowTypeError(env, "Unsupported comparator_params type. Must be 'token_id' or 'text'");
  }
  if (!HasDefined(comparator, "normalized")) {
    ThrowTypeError(env, "'normalized' is required in text comparator_params");
  }
  Napi::Value normalized = comparator.Get("normalized");
  if (!normalized.IsBoolean()) {
    ThrowTypeError(env, "'normalized' must be a boolean in comparator_params");
  }
  return vocarin::TextComparatorParams{normalized.As<Napi::Boolean>().Value()};
}

// The cadence is read first; then every required key is tested for presence before any of them
// is read, and both nested records are tested for presence before either is read.
vocarin::LocalAgreementProcessorParams ReadLocalAgreement(Napi::Env env, const Napi::Object& p) {
  vocarin::LocalAgreementProcessorParams r;
  r.transcribe_cadence_ms = ReadCadence(env, p);
  static constexpr std::pair<const char*, const char*> kRequired[] = {
      {"trim_audio_buffer_threshold_ms",
       "'trim_audio_buffer_threshold_ms' is required for local_agreement"},
      {"cutoff_lookback_ms", "'cutoff_lookback_ms' is required for local_agreement"},
      {"dedup_max_gap_ms", "'dedup_max_gap_ms' is required for local_agreement"},
      {"dedup_max_units", "'dedup_max_units' is required for local_agreement"},
      {"agreed_holdback_units", "'agreed_holdback_units' is required for local_agreement"},
  };
  for (const auto& [key, message] : kRequired) {
    if (!HasDefined(p, key)) ThrowTypeError(env, message);
  }
  if (!HasDefined(p, "unitization_params") || !IsObject(p.Get("unitization_params"))) {
    ThrowTypeError(env, "'unitization_params' is required for local_agreement");
  }
  if (!HasDefined(p, "comparator_params") || !IsObject(p.Get("comparator_params"))) {
    ThrowTypeError(env, "'comparator_params' is required for local_agreement");
  }
  r.trim_audio_buffer_threshold_ms = ReadInt32(p, "trim_audio_buffer_threshold_ms");
  r.cutoff_lookback_ms = ReadInt32(p, "cutoff_lookback_ms");
  r.dedup_max_gap_ms = ReadInt32(p, "dedup_max_gap_ms");
  r.dedup_max_units = ReadInt32(p, "dedup_max_units");
  r.agreed_holdback_units = ReadInt32(p, "agreed_holdback_units");
  ReadOptionalInt32(p, "beyond_buffer_timestamp_tolerance_ms",
                    r.beyond_buffer_timestamp_tolerance_ms);
  // A timeline_params that is not an object is ignored.
  if (HasDefined(p, "timeline_params") && IsObject(p.Get("timeline_params"))) {
    Napi::Object timeline = p.Get("timeline_params").As<Napi::Object>();
    if (!HasDefined(timeline, "timeline_file_path")) {
      ThrowTypeError(env, "'timeline_file_path' is required when 'timeline_params' is provided");
    }
    r.timeline_params =
        vocarin::LocalAgreementTimelineParams{ReadString(timeline, "timeline_file_path")};
  }
  r.unitization_params = ReadUnitization(env, p.Get("unitization_params").As<Napi::Object>());
  r.comparator_params = ReadComparator(env, p.Get("comparator_params").As<Napi::Object>());
  return r;
}

vocarin::NSegmentProcessorParams ReadNSegment(Napi::Env env, const Napi::Object& p) {
  vocarin::NSegmentProcessorParams r;
  r.transcribe_cadence_ms = ReadCadence(env, p);
  r.required_unconfirmed_segments =
      ReadRequiredInt32(env, p, "required_unconfirmed_segments",
                        "'required_unconfirmed_segments' is required for n_segment");
  return r;
}

}  // namespace

vocarin::ProcessorParams ReadProcessorParams(Napi::Env env, const Napi::Object& params) {
  if (!HasDefined(params, "processor_params") || !IsObject(params.Get("processor_params"))) {
    ThrowTypeError(env, "Missing 'processor_params' in stream init params");
  }
  Napi::Object p = params.Get("processor_params").As<Napi::Object>();
  if (!HasDefined(p, "type")) ThrowTypeError(env, "Missing 'type' in processor_params");
  const std::string type = ReadString(p, "type");
  if (type == "parakeet") return ReadParakeet(p);
  if (type == "full_buffer") return ReadFullBuffer(env, p);
  if (type == "local_agreement") return ReadLocalAgreement(env, p);
  if (type == "n_segment") return ReadNSegment(env, p);
  if (type == "native") return vocarin::NativeStreamProcessorParams{};
  ThrowTypeError(env,
                 "Unsupported processor type. Must be 'full_buffer', 'local_agreement', "
                 "'n_segment', 'parakeet', or 'native'");
}

}  // namespace vocarin_addon
