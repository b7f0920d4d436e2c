/*
 * Builds tagged accessibility values, each factory setting the kind and the fields that go with it
 * and leaving the rest at their defaults, and gives back the element reference a value may hold.
 */
#include <utility>

#include "apple/accessibility.h"

namespace apple::ax {

Value Value::Point(double x, double y) {
  Value value;
  value.kind = Kind::kBoxed;
  value.boxed = BoxedType::kPoint;
  value.x = x;
  value.y = y;
  return value;
}

Value Value::Size(double width, double height) {
  Value value;
  value.kind = Kind::kBoxed;
  value.boxed = BoxedType::kSize;
  value.width = width;
  value.height = height;
  return value;
}

Value Value::Rect(double x, double y, double width, double height) {
  Value value;
  value.kind = Kind::kBoxed;
  value.boxed = BoxedType::kRect;
  value.x = x;
  value.y = y;
  value.width = width;
  value.height = height;
  return value;
}

Value Value::Range(std::int64_t location, std::int64_t length) {
  Value value;
  value.kind = Kind::kBoxed;
  value.boxed = BoxedType::kRange;
  value.location = location;
  value.length = length;
  return value;
}

Value Value::String(std::string text) {
  Value value;
  value.kind = Kind::kString;
  value.string = std::move(text);
  return value;
}

void ReleaseValue(const Value& value) {
  // Release is reached only for an element value with a non-zero id; for other values this does
  // nothing, so callers need not check the kind.
  if (value.kind == Value::Kind::kElement && value.element != 0) Release(value.element);
}

}  // namespace apple::ax
