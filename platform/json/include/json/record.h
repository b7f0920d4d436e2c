#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace json {

// An error at `pos`.
inline base::Unexpected<Error> Fail(Pos pos, std::string message) {
  return base::Unexpected(Error{std::move(message), pos});
}
// "invalid type: <what v is>, expected <expected>" at v.
base::Unexpected<Error> TypeError(const Value& v, std::string_view expected);
// How a value is named in messages: "string \"a\"", "integer `3`", "map", ...
std::string Describe(const Value& v);

// Scalars. An unsigned integer is a JSON integer without sign, fraction or exponent that fits
// 64 bits; floats take any JSON number (rounded once to the target precision) and refuse
// numbers beyond its range.
Result<std::uint64_t> ReadU64(const Value& v);
Result<float> ReadF32(const Value& v);
Result<double> ReadF64(const Value& v);
Result<bool> ReadBool(const Value& v);
Result<std::string> ReadString(const Value& v);
// A unit enumeration: a string naming one of `names`, or an object whose only member is such
// a name with the value null. Returns the index of the name.
Result<std::size_t> ReadEnum(const Value& v, std::span<const std::string_view> names);

// A list in file order; `read` reads one item.
template <typename T>
Result<std::vector<T>> ReadList(const Value& v,
                                const std::function<Result<T>(const Value&)>& read) {
  if (v.kind != Value::Kind::kArray) return TypeError(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto r = read(item);
    if (!r) return base::Unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A map by name; a name given twice keeps its last value.
template <typename T>
Result<std::map<std::string, T>> ReadMap(const Value& v,
                                         const std::function<Result<T>(const Value&)>& read) {
  if (v.kind != Value::Kind::kObject) return TypeError(v, "a map");
  std::map<std::string, T> out;
  for (const Member& m : v.members) {
    auto r = read(m.value);
    if (!r) return base::Unexpected(std::move(r).error());
    out.insert_or_assign(m.key, std::move(*r));
  }
  return out;
}

// Reads one JSON object into a record. Register each known key with its slot; Run walks the
// members in file order: unknown keys are skipped with their values, a known key seen twice is
// "duplicate field `k`" (at the second key), a value is read by its key's reader, and at the
// end the first missing required key, in registration order, is "missing field `k`" (at the
// closing brace). Optional slots keep whatever default the caller put in them.
class RecordReader {
 public:
  // `expected` names the record in type errors, e.g. "struct TTSConfig".
  RecordReader(const Value& v, std::string expected) : v_(v), expected_(std::move(expected)) {}

  template <typename T>
  RecordReader& Required(std::string_view key, T* slot,
                         std::function<Result<T>(const Value&)> read) {
    return Add(key, true, slot, std::move(read));
  }
  template <typename T>
  RecordReader& Optional(std::string_view key, T* slot,
                         std::function<Result<T>(const Value&)> read) {
    return Add(key, false, slot, std::move(read));
  }
  // An optional record or list: null or a missing key leave the slot empty.
  template <typename T>
  RecordReader& Nullable(std::string_view key, std::optional<T>* slot,
                         std::function<Result<T>(const Value&)> read) {
    fields_.push_back(
        {std::string(key), false, false, [slot, read](const Value& v) -> Result<void> {
           if (v.kind == Value::Kind::kNull) {
             slot->reset();
             return {};
           }
           auto r = read(v);
           if (!r) return base::Unexpected(std::move(r).error());
           *slot = std::move(*r);
           return {};
         }});
    return *this;
  }
  // A key that is known (so counted for duplicates) but whose value the caller has read.
  RecordReader& Known(std::string_view key);

  Result<void> Run();

 private:
  struct Field {
    std::string key;
    bool required = false;
    bool seen = false;
    std::function<Result<void>(const Value&)> read;
  };

  template <typename T>
  RecordReader& Add(std::string_view key, bool required, T* slot,
                    std::function<Result<T>(const Value&)> read) {
    fields_.push_back({std::string(key), required, false,
                       [slot, read = std::move(read)](const Value& v) -> Result<void> {
                         auto r = read(v);
                         if (!r) return base::Unexpected(std::move(r).error());
                         *slot = std::move(*r);
                         return {};
                       }});
    return *this;
  }

  const Value& v_;
  std::string expected_;
  std::vector<Field> fields_;
};

}  // namespace json
