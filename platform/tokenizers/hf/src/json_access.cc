/*
 * Reads typed members of one JSON object and throws TokenizerError, prefixed with the component
 * path, when one is absent or has the wrong type. The typed readers go through Get, which treats
 * an explicit null like an absent key. A fallback covers only that case, so a present value of the
 * wrong type is still an error. The object keeps a reference to the JSON, not a copy, so the JSON
 * must outlive it.
 */
#include "json_access.h"

#include "text.h"

namespace hf_tokenizers {

JsonObject::JsonObject(const Json& json, std::string where)
    : json_(json), where_(std::move(where)) {
  if (!json_.is_object()) Fail("expected an object");
}

void JsonObject::Fail(std::string_view message) const {
  throw TokenizerError(where_ + ": " + std::string(message));
}

bool JsonObject::Has(std::string_view key) const {
  auto it = json_.find(key);
  return it != json_.end() && !it->is_null();
}

const Json& JsonObject::Get(std::string_view key) const {
  auto it = json_.find(key);
  if (it == json_.end() || it->is_null()) Fail("missing \"" + std::string(key) + "\"");
  return *it;
}

std::string JsonObject::String(std::string_view key) const {
  const Json& v = Get(key);
  if (!v.is_string()) Fail("\"" + std::string(key) + "\" must be a string");
  return v.get<std::string>();
}

std::string JsonObject::String(std::string_view key, std::string_view fallback) const {
  return Has(key) ? String(key) : std::string(fallback);
}

bool JsonObject::Bool(std::string_view key, bool fallback) const {
  if (!Has(key)) return fallback;
  const Json& v = Get(key);
  if (!v.is_boolean()) Fail("\"" + std::string(key) + "\" must be true or false");
  return v.get<bool>();
}

uint64_t JsonObject::Uint(std::string_view key, uint64_t max) const {
  const Json& v = Get(key);
  // A parsed negative number, or one written as 3.0, is not stored as unsigned and fails here. The
  // type is tested first because get would throw the JSON library's own exception on a string.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
    Fail("\"" + std::string(key) + "\" must be an integer from 0 to " + std::to_string(max));
  }
  return v.get<uint64_t>();
}

uint64_t JsonObject::Uint(std::string_view key, uint64_t max, uint64_t fallback) const {
  return Has(key) ? Uint(key, max) : fallback;
}

double JsonObject::Number(std::string_view key) const {
  const Json& v = Get(key);
  if (!v.is_number()) Fail("\"" + std::string(key) + "\" must be a number");
  return v.get<double>();
}

char32_t JsonObject::Char(std::string_view key, char32_t fallback) const {
  if (!Has(key)) return fallback;
  std::string s = String(key);
  size_t pos = 0;
  // Counts code points, not bytes: "▁" is three bytes and passes, while a letter followed by a
  // combining mark is two code points and fails.
  char32_t c = s.empty() ? 0 : NextCodePoint(s, pos);
  if (s.empty() || pos != s.size()) Fail("\"" + std::string(key) + "\" must be one character");
  return c;
}

const Json& JsonObject::Array(std::string_view key) const {
  const Json& v = Get(key);
  if (!v.is_array()) Fail("\"" + std::string(key) + "\" must be an array");
  return v;
}

std::string ComponentType(const Json& json, const std::string& where) {
  JsonObject object(json, where);
  return object.String("type");
}

}  // namespace hf_tokenizers
