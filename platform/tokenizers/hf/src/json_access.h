#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace hf_tokenizers {

using Json = nlohmann::json;

// Checked access to one JSON object of the file; every failure names the component path
// (`where`) and the key, so a bad file says what is wrong where.
class JsonObject {
 public:
  JsonObject(const Json& json, std::string where);

  const std::string& where() const { return where_; }
  bool Has(std::string_view key) const;         // present and not null
  const Json& Get(std::string_view key) const;  // present and not null, else an error
  std::string String(std::string_view key) const;
  std::string String(std::string_view key, std::string_view fallback) const;
  bool Bool(std::string_view key, bool fallback) const;
  uint64_t Uint(std::string_view key, uint64_t max) const;
  uint64_t Uint(std::string_view key, uint64_t max, uint64_t fallback) const;
  double Number(std::string_view key) const;
  // A single character, as the format stores `replacement` and `content` of some components.
  char32_t Char(std::string_view key, char32_t fallback) const;
  const Json& Array(std::string_view key) const;
  [[noreturn]] void Fail(std::string_view message) const;

 private:
  const Json& json_;
  std::string where_;
};

// Loads each element of the array `key` of a Sequence component with `load`.
template <typename Load>
auto LoadList(const JsonObject& object, std::string_view key, Load load) {
  const Json& list = object.Array(key);
  std::vector<decltype(load(list[0], std::string()))> steps;
  for (size_t i = 0; i < list.size(); ++i) {
    steps.push_back(
        load(list[i], object.where() + "." + std::string(key) + "[" + std::to_string(i) + "]"));
  }
  return steps;
}

// The `type` of a component object, checked to be a string.
std::string ComponentType(const Json& json, const std::string& where);

}  // namespace hf_tokenizers
