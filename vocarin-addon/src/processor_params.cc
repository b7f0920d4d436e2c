/*
 * Turns the processor_params object of a stream's init parameters into one typed C++ record.
 * ReadProcessorParams checks the object and its type, then hands the same object to the reader for
 * that type, whose record converts to ProcessorParams on return. Values are fetched with Read,
 * tested for presence and only then converted. ThrowTypeError does not return, so the code after a
 * failed test never sees the bad value and no half-filled record reaches the caller.
 */
#include "processor_params.h"

#include <string>
#include <utility>

#include "value_conversion.h"

namespace vocarin_addon {
namespace {

// Reads `key` into `field` when it is defined.
void ReadOptionalInt32(const Napi::Object& p, const char* key, int32_t& field) {
  // An undefined key leaves the field as it was, so the caller must have put the default there
  // first.
  if (Napi::Value value = Read(p, key); IsDefined(value)) field = ToInt32(value);
}
// For fields that may stay empty: an undefined key writes nothing, which keeps "not given"
// distinct from a given 0.
void ReadOptionalInt32(const Napi::Object& p, const char* key, std::optional<int32_t>& field) {
  if (Napi::Value value = Read(p, key); IsDefined(value)) field = ToInt32(value);
}

// Reads `key`, which must be defined, else throws a TypeError carrying `missing`.
int32_t ReadRequiredInt32(Napi::Env env, const Napi::Object& p, const char* key,
                          const char* missing) {
  Napi::Value value = Read(p, key);
  if (!IsDefined(value)) ThrowTypeError(env, missing);
  return ToInt32(value);
}

// Shared by the full_buffer, local_agreement and n_segment readers, so a missing cadence gives the
// same message for all three.
int32_t ReadCadence(Napi::Env env, const Napi::Object& p) {
  return ReadRequiredInt32(env, p, "transcribe_cadence_ms",
                           "'transcribe_cadence_ms' is required in processor_params");
}

// Each key read when defined, over the add-on's defaults, in field order.
vocarin::ParakeetProcessorParams ReadParakeet(const Napi::Object& p) {
  // Starts from a copy of the defaults, and each defined key replaces only its own field: {type:
  // "parakeet", chunk_ms: 500} gives 10000 ms of left context, 500 ms chunks and 2000 ms of right
  // context.
  vocarin::ParakeetProcessorParams r = kParakeetDefaults;
  ReadOptionalInt32(p, "left_context_ms", r.left_context_ms);
  ReadOptionalInt32(p, "chunk_ms", r.chunk_ms);
  ReadOptionalInt32(p, "right_context_ms", r.right_context_ms);
  if (Napi::Value steps = Read(p, "max_symbols_per_step"); IsDefined(steps)) {
    // Taken as 64 bits, unlike the 32-bit fields around it. A fraction is cut off, so 10.7 becomes
    // 10.
    r.max_symbols_per_step = steps.As<Napi::Number>().Int64Value();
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
  Napi::Value type_value = Read(unitization, "type");
  if (!IsDefined(type_value)) ThrowTypeError(env, "Missing 'type' in unitization_params");
  const std::string type = ToUtf8(type_value);
  // The comparison is exact and case-sensitive, so "Word" ends in the error below. Neither record
  // takes anything else from the object.
  if (type == "token") return vocarin::TokenUnitizationParams{};
  if (type == "word") return vocarin::WordUnitizationParams{};
  ThrowTypeError(env, "Unsupported unitization_params type. Must be 'token' or 'word'");
}

vocarin::ComparatorParams ReadComparator(Napi::Env env, const Napi::Object& comparator) {
  Napi::Value type_value = Read(comparator, "type");
  if (!IsDefined(type_value)) ThrowTypeError(env, "Missing 'type' in comparator_params");
  const std::string type = ToUtf8(type_value);
  // Returns before 'normalized' is looked at, so a wrongly typed 'normalized' beside "token_id"
  // raises no error.
  if (type == "token_id") return vocarin::TokenIdComparatorParams{};
  // Tested before 'normalized' is read, so a misspelled type is reported as such and not as a
  // missing flag.
  if (type != "text") {
    ThrowTypeError(env, "Unsupported comparator_params type. Must be 'token_id' or 'text'");
  }
  Napi::Value normalized = Read(comparator, "normalized");
  if (!IsDefined(normalized)) {
    ThrowTypeError(env, "'normalized' is required in text comparator_params");
  }
  // No truthiness conversion takes place: 1 or "true" is refused, and only true or false gets
  // through.
  if (!normalized.IsBoolean()) {
    ThrowTypeError(env, "'normalized' must be a boolean in comparator_params");
  }
  return vocarin::TextComparatorParams{normalized.As<Napi::Boolean>().Value()};
}

// The cadence is read first; then every required key is tested for presence before any of them
// is converted, and both nested records are tested for presence before either is read. Each
// key is fetched once, where it is first tested.
vocarin::LocalAgreementProcessorParams ReadLocalAgreement(Napi::Env env, const Napi::Object& p) {
  vocarin::LocalAgreementProcessorParams r;
  r.transcribe_cadence_ms = ReadCadence(env, p);
  struct Required {
    const char* key;
    const char* missing;
    int32_t* field;
    Napi::Value value;
  };
  // Each row ties a key to its message and to a field inside r, so r must stay in place while the
  // table is used. The empty value is filled by the first loop and converted by the second.
  Required required[] = {
      {"trim_audio_buffer_threshold_ms",
       "'trim_audio_buffer_threshold_ms' is required for local_agreement",
       &r.trim_audio_buffer_threshold_ms,
       {}},
      {"cutoff_lookback_ms",
       "'cutoff_lookback_ms' is required for local_agreement",
       &r.cutoff_lookback_ms,
       {}},
      {"dedup_max_gap_ms",
       "'dedup_max_gap_ms' is required for local_agreement",
       &r.dedup_max_gap_ms,
       {}},
      {"dedup_max_units",
       "'dedup_max_units' is required for local_agreement",
       &r.dedup_max_units,
       {}},
      {"agreed_holdback_units",
       "'agreed_holdback_units' is required for local_agreement",
       &r.agreed_holdback_units,
       {}},
  };
  // Only fetches and tests. If cutoff_lookback_ms is a string and dedup_max_units is missing, the
  // error names dedup_max_units, because the string is not converted until the later loop.
  for (Required& entry : required) {
    entry.value = Read(p, entry.key);
    if (!IsDefined(entry.value)) ThrowTypeError(env, entry.missing);
  }
  Napi::Value unitization = Read(p, "unitization_params");
  // A value that is present but not an object, such as the string "word", gets this same "is
  // required" message.
  if (!IsObject(unitization)) {
    ThrowTypeError(env, "'unitization_params' is required for local_agreement");
  }
  Napi::Value comparator = Read(p, "comparator_params");
  if (!IsObject(comparator)) {
    ThrowTypeError(env, "'comparator_params' is required for local_agreement");
  }
  // Converts the values kept from the first loop instead of reading the keys again, so a getter
  // runs once and the value tested is the value stored.
  for (const Required& entry : required) *entry.field = ToInt32(entry.value);
  ReadOptionalInt32(p, "beyond_buffer_timestamp_tolerance_ms",
                    r.beyond_buffer_timestamp_tolerance_ms);
  // A timeline_params that is not an object is ignored.
  if (Napi::Value timeline = Read(p, "timeline_params"); IsObject(timeline)) {
    // Once timeline_params is an object its path is mandatory: {} throws here, while the string
    // "x" in place of the object leaves r.timeline_params as initialised.
    Napi::Value path = Read(timeline.As<Napi::Object>(), "timeline_file_path");
    if (!IsDefined(path)) {
      ThrowTypeError(env, "'timeline_file_path' is required when 'timeline_params' is provided");
    }
    r.timeline_params = vocarin::LocalAgreementTimelineParams{ToUtf8(path)};
  }
  // The nested contents are read last, so a missing timeline path is reported before an unknown
  // unitization or comparator type.
  r.unitization_params = ReadUnitization(env, unitization.As<Napi::Object>());
  r.comparator_params = ReadComparator(env, comparator.As<Napi::Object>());
  return r;
}

vocarin::NSegmentProcessorParams ReadNSegment(Napi::Env env, const Napi::Object& p) {
  vocarin::NSegmentProcessorParams r;
  r.transcribe_cadence_ms = ReadCadence(env, p);
  // Read after the cadence, so with both keys missing the error names the cadence.
  r.required_unconfirmed_segments =
      ReadRequiredInt32(env, p, "required_unconfirmed_segments",
                        "'required_unconfirmed_segments' is required for n_segment");
  return r;
}

}  // namespace

vocarin::ProcessorParams ReadProcessorParams(Napi::Env env, const Napi::Object& params) {
  Napi::Value processor = Read(params, "processor_params");
  if (!IsObject(processor)) {
    ThrowTypeError(env, "Missing 'processor_params' in stream init params");
  }
  Napi::Object p = processor.As<Napi::Object>();
  Napi::Value type_value = Read(p, "type");
  if (!IsDefined(type_value)) ThrowTypeError(env, "Missing 'type' in processor_params");
  const std::string type = ToUtf8(type_value);
  if (type == "parakeet") return ReadParakeet(p);
  if (type == "full_buffer") return ReadFullBuffer(env, p);
  if (type == "local_agreement") return ReadLocalAgreement(env, p);
  if (type == "n_segment") return ReadNSegment(env, p);
  // Reads no key besides the type.
  if (type == "native") return vocarin::NativeStreamProcessorParams{};
  ThrowTypeError(env,
                 "Unsupported processor type. Must be 'full_buffer', 'local_agreement', "
                 "'n_segment', 'parakeet', or 'native'");
}

}  // namespace vocarin_addon
