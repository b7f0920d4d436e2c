#pragma once

#include <string>
#include <utility>

// A Core Foundation property value as plain data: the system code only tells strings and data
// apart from every other type.
namespace apple {

struct CfValue {
  enum class Type { kString, kData, kOther };
  Type type = Type::kOther;
  std::string bytes;  // the string's UTF-8 text (it may hold NULs) or the data's bytes

  static CfValue String(std::string text) { return {Type::kString, std::move(text)}; }
  static CfValue Data(std::string bytes) { return {Type::kData, std::move(bytes)}; }
  static CfValue Other() { return {Type::kOther, {}}; }
};

}  // namespace apple
