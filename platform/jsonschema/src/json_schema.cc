/*
 * Compiles a JSON schema into a tree of nodes and checks instances against it. set_root_schema
 * runs node::compile, which calls itself for subschemas and throws at the first thing it does not
 * support, so checking can assume a well-formed tree. validate runs node::check from the root,
 * which descends along the instance and throws validation_error at the first violation. An anyOf
 * branch goes through accepts, which turns that exception into false. Both passes carry a JSON
 * pointer to name the place in their errors.
 */
#include <cmath>
#include <nlohmann/json-schema.hpp>
#include <utility>
#include <vector>

namespace nlohmann {
namespace json_schema {
namespace {

// One bit per type name, so a list of allowed types fits in a single mask.
enum type_bit : unsigned {
  kNull = 1u << 0,
  kBoolean = 1u << 1,
  kObject = 1u << 2,
  kArray = 1u << 3,
  kNumber = 1u << 4,
  kInteger = 1u << 5,
  kString = 1u << 6,
};

// Used in both directions: names to bits when compiling, bits to names in messages, where this
// order decides how the types are listed.
constexpr std::pair<const char*, unsigned> kTypeNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"object", kObject}, {"array", kArray},
    {"number", kNumber}, {"integer", kInteger}, {"string", kString},
};

// Being noreturn, it can end type_bit_of without a return value.
[[noreturn]] void bad_schema(const json::json_pointer& at, const std::string& what) {
  throw std::invalid_argument("invalid schema at '" + at.to_string() + "': " + what);
}

unsigned type_bit_of(const json& name, const json::json_pointer& at) {
  if (name.is_string()) {
    for (const auto& [text, bit] : kTypeNames) {
      if (name.get_ref<const std::string&>() == text) return bit;
    }
  }
  bad_schema(at, "unknown type " + name.dump());
}

// Whether `instance` is of one of the types in `mask`. An integer is a number with no
// fractional part, so 1.0 is an integer and 1.5 is not.
bool has_type(const json& instance, unsigned mask) {
  switch (instance.type()) {
    case json::value_t::null:
      return mask & kNull;
    case json::value_t::boolean:
      return mask & kBoolean;
    case json::value_t::object:
      return mask & kObject;
    case json::value_t::array:
      return mask & kArray;
    case json::value_t::string:
      return mask & kString;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // An integer satisfies both names, so `{"type": "number"}` accepts 3.
      return mask & (kNumber | kInteger);
    case json::value_t::number_float: {
      if (mask & kNumber) return true;
      const double v = instance.get<double>();
      // The finiteness test is needed because infinity equals its own floor and would otherwise
      // pass as an integer.
      return (mask & kInteger) && std::isfinite(v) && std::floor(v) == v;
    }
    default:
      return false;
  }
}

// Names the stored form of the value, so 1.5 against an integer schema reads "unexpected instance
// type number, expected integer".
const char* instance_type_name(const json& instance) {
  switch (instance.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    default:
      return "number";
  }
}

// Lists types in table order, not in the schema's: `["string", "null"]` comes out as "null,
// string".
std::string type_list(unsigned mask) {
  std::string names;
  for (const auto& [text, bit] : kTypeNames) {
    if (!(mask & bit)) continue;
    if (!names.empty()) names += ", ";
    names += text;
  }
  return names;
}

}  // namespace

// One compiled schema. The defaults describe the schema `{}`, which accepts any instance; compile
// changes only what a keyword sets.
struct json_validator::node {
  // A boolean schema: true accepts everything, false nothing.
  bool is_boolean = false;
  bool boolean_value = true;

  unsigned types = 0;  // 0: any type
  // Parallel lists: a pair would need `node` complete here.
  std::vector<std::string> property_names;
  // Entry i belongs to property_names[i], so the two lists must grow together.
  std::vector<node> property_schemas;
  std::vector<std::string> required;
  std::vector<node> any_of;
  bool additional_properties = true;

  static node compile(const json& schema, const json::json_pointer& at);
  // The first violation in `instance`, thrown as validation_error.
  void check(const json& instance, const json::json_pointer& at) const;
  bool accepts(const json& instance) const;
};

// Fills a local node and returns it by value, so a throw at any depth discards the partial tree.
// `at` is the location within the schema, extended by one token per step for the error text.
json_validator::node json_validator::node::compile(const json& schema,
                                                   const json::json_pointer& at) {
  node n;
  if (schema.is_boolean()) {
    n.is_boolean = true;
    n.boolean_value = schema.get<bool>();
    return n;
  }
  if (!schema.is_object()) bad_schema(at, "a schema must be an object or a boolean");
  for (const auto& [key, value] : schema.items()) {
    const auto here = at / key;
    if (key == "type") {
      if (value.is_array()) {
        // An empty list would leave the mask at 0, which check takes as "any type".
        if (value.empty()) bad_schema(here, "empty type list");
        for (size_t i = 0; i < value.size(); ++i) {
          const unsigned bit = type_bit_of(value[i], here / i);
          if (n.types & bit) bad_schema(here / i, "repeated type " + value[i].dump());
          n.types |= bit;
        }
      } else {
        n.types = type_bit_of(value, here);
      }
    } else if (key == "properties") {
      if (!value.is_object()) bad_schema(here, "properties must be an object");
      for (const auto& [name, sub] : value.items()) {
        n.property_names.push_back(name);
        n.property_schemas.push_back(compile(sub, here / name));
      }
    } else if (key == "required") {
      if (!value.is_array()) bad_schema(here, "required must be an array");
      for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) bad_schema(here / i, "required names must be strings");
        const auto& name = value[i].get_ref<const std::string&>();
        for (const auto& seen : n.required) {
          if (seen == name) bad_schema(here / i, "repeated required name '" + name + "'");
        }
        n.required.push_back(name);
      }
    } else if (key == "anyOf") {
      // check skips an empty any_of as if the keyword were absent, so an empty array has to be
      // refused here.
      if (!value.is_array() || value.empty()) bad_schema(here, "anyOf must be a non-empty array");
      for (size_t i = 0; i < value.size(); ++i) n.any_of.push_back(compile(value[i], here / i));
    } else if (key == "additionalProperties") {
      if (!value.is_boolean()) bad_schema(here, "only a boolean additionalProperties is supported");
      n.additional_properties = value.get<bool>();
    } else {
      bad_schema(here, "unsupported keyword '" + key + "'");
    }
  }
  return n;
}

// Tests run in a fixed order: type, required names, listed properties, additional properties, then
// anyOf. An instance with several violations reports the first in that order.
void json_validator::node::check(const json& instance, const json::json_pointer& at) const {
  // Throws, so the code after a call to it does not run. The message quotes the value at this
  // level, not the whole document.
  auto fail = [&](const char* keyword, const std::string& message) {
    throw validation_error(
        at.to_string(), keyword,
        "At " + at.to_string() + " of " + instance.dump() + " - " + message + "\n");
  };
  if (is_boolean) {
    if (!boolean_value) fail("false", "instance invalid as per false-schema");
    return;
  }
  if (types != 0 && !has_type(instance, types)) {
    fail("type", std::string("unexpected instance type ") + instance_type_name(instance) +
                     ", expected " + type_list(types));
  }
  // The object keywords say nothing about other kinds: with `required` but no `type`, the number 5
  // passes.
  if (instance.is_object()) {
    for (const auto& name : required) {
      if (!instance.contains(name)) fail("required", "required property '" + name + "' not found");
    }
    for (size_t i = 0; i < property_names.size(); ++i) {
      auto it = instance.find(property_names[i]);
      // An absent property is skipped, as only `required` demands presence. A present one is
      // checked in full before the next is looked at.
      if (it != instance.end()) property_schemas[i].check(*it, at / property_names[i]);
    }
    if (!additional_properties) {
      for (const auto& [name, value] : instance.items()) {
        bool known = false;
        // Only names under `properties` count as known. A name listed in `required` alone is still
        // refused when additional properties are not allowed.
        for (const auto& property : property_names) known = known || property == name;
        if (!known) fail("additionalProperties", "additional property '" + name + "' not allowed");
      }
    }
  }
  // Applies in addition to the keywords above, and one accepting branch is enough, so later
  // branches are not tried.
  if (!any_of.empty()) {
    bool matched = false;
    for (const auto& sub : any_of) {
      if (sub.accepts(instance)) {
        matched = true;
        break;
      }
    }
    if (!matched) fail("anyOf", "no subschema of anyOf accepts the instance");
  }
}

bool json_validator::node::accepts(const json& instance) const {
  try {
    // The empty pointer is enough because the caught error is dropped, and check reports a failed
    // anyOf at its own location. Exceptions other than validation_error pass through.
    check(instance, json::json_pointer());
    return true;
  } catch (const validation_error&) {
    return false;
  }
}

// These four are defined here because `node` is complete only in this source file, and destroying
// or replacing the unique_ptr needs the complete type.
json_validator::json_validator() = default;
json_validator::~json_validator() = default;
json_validator::json_validator(json_validator&&) noexcept = default;
json_validator& json_validator::operator=(json_validator&&) noexcept = default;

void json_validator::set_root_schema(const json& schema) {
  // Dropped before compiling, so that a throw on the next line leaves no schema; otherwise the
  // previous one would stay in force.
  root_.reset();
  root_ = std::make_unique<node>(node::compile(schema, json::json_pointer()));
}

void json_validator::validate(const json& instance) const {
  // validation_error also derives from std::logic_error, through std::invalid_argument, so a
  // caller that tells the two apart must catch validation_error first.
  if (!root_) throw std::logic_error("json_validator: no root schema set");
  root_->check(instance, json::json_pointer());
}

}  // namespace json_schema
}  // namespace nlohmann
