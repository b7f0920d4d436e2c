/*
 * Numbers the kinds of value that methods take and return, and gives each a printable name.
 * EValue's constructors set only None, Tensor, Double, Int and Bool; the string and list kinds
 * have a number and a name here but no member in its payload union.
 */
#pragma once

#include <cstdint>

namespace executorch::runtime {

// Kind of value an EValue holds, numbered as in serialized programs.
enum class Tag : uint32_t {
  None = 0,
  Tensor = 1,
  String = 2,
  Double = 3,
  Int = 4,
  Bool = 5,
  ListBool = 6,
  ListDouble = 7,
  ListInt = 8,
  ListTensor = 9,
  ListScalar = 10,
  ListOptionalTensor = 11,
};

constexpr const char* tag_to_string(Tag tag) {
  switch (tag) {
    case Tag::None:
      return "None";
    case Tag::Tensor:
      return "Tensor";
    case Tag::String:
      return "String";
    case Tag::Double:
      return "Double";
    case Tag::Int:
      return "Int";
    case Tag::Bool:
      return "Bool";
    case Tag::ListBool:
      return "ListBool";
    case Tag::ListDouble:
      return "ListDouble";
    case Tag::ListInt:
      return "ListInt";
    case Tag::ListTensor:
      return "ListTensor";
    case Tag::ListScalar:
      return "ListScalar";
    case Tag::ListOptionalTensor:
      return "ListOptionalTensor";
  }
  return "Unknown";
}

}  // namespace executorch::runtime
