#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace nlohmann {
namespace json_schema {

// Thrown by json_validator::validate at the first violation. what() reads
// "At <JSON pointer> of <instance> - <message>\n".
class validation_error : public std::invalid_argument {
 public:
  validation_error(std::string pointer, std::string keyword, const std::string& what)
      : std::invalid_argument(what), pointer_(std::move(pointer)), keyword_(std::move(keyword)) {}

  // Where in the instance the violation is, as a JSON pointer ("" for the root).
  const std::string& pointer() const { return pointer_; }
  // The schema keyword that failed ("type", "required", ...).
  const std::string& keyword() const { return keyword_; }

 private:
  std::string pointer_;
  std::string keyword_;
};

// A JSON Schema validator for the keywords our schemas use: `type` (one name or an array of
// names), `properties`, `required`, `anyOf` and a boolean `additionalProperties`, plus boolean
// schemas. There is no remote-schema loader, format checker or content checker. A schema with
// any other keyword is refused when it is set, so a rule can never be silently ignored.
class json_validator {
 public:
  json_validator();
  ~json_validator();
  json_validator(json_validator&&) noexcept;
  json_validator& operator=(json_validator&&) noexcept;

  // Compiles `schema`. Throws std::invalid_argument for an unsupported keyword or a malformed
  // value of a supported one; the validator then keeps no schema.
  void set_root_schema(const json& schema);

  // Throws validation_error at the first violation; std::logic_error without a root schema.
  void validate(const json& instance) const;

 private:
  struct node;
  std::unique_ptr<node> root_;
};

}  // namespace json_schema
}  // namespace nlohmann
