#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Accessibility client interface: process trust, the system-wide element, attribute and
// parameterised-attribute reads and the messaging timeout. Elements are references that the
// caller gives back with Release; a Value holding an element owns one such reference.
namespace apple::ax {

// A reference to an accessibility element; 0 is no element.
using Element = std::uint64_t;

// Error codes of the interface (0 is success).
inline constexpr int kErrorSuccess = 0;
inline constexpr int kErrorFailure = -25200;
inline constexpr int kErrorCannotComplete = -25204;
inline constexpr int kErrorAttributeUnsupported = -25205;
inline constexpr int kErrorNoValue = -25212;

// The value types of the interface's boxed values, by their platform numbers.
enum class BoxedType : int { kNone = 0, kPoint = 1, kSize = 2, kRect = 3, kRange = 4 };

// One attribute value as plain data; kNone is a read that gave nothing. kBoxed carries a point,
// size, rectangle or range; `decodes` false stands for a boxed value whose payload cannot be read
// back as its declared type.
struct Value {
  enum class Kind { kNone, kElement, kString, kBoxed, kOther };
  Kind kind = Kind::kNone;
  Element element = 0;  // kElement: a reference the holder gives back with Release
  std::string string;   // kString, UTF-8
  BoxedType boxed = BoxedType::kNone;
  bool decodes = true;
  double x = 0, y = 0, width = 0, height = 0;  // point (x, y), size and rect
  std::int64_t location = 0, length = 0;       // range

  static Value Point(double x, double y);
  static Value Size(double width, double height);
  static Value Rect(double x, double y, double width, double height);
  static Value Range(std::int64_t location, std::int64_t length);
  static Value String(std::string text);
};

// Whether this process is trusted; `prompt` asks the system to show its permission prompt
// when it is not.
bool IsProcessTrusted(bool prompt);

// A new reference to the system-wide element, or 0 when it cannot be made.
Element CreateSystemWide();

// Sets how long reads on `element` wait for the target application; 0 on success. On the
// system-wide element it sets the default for every element.
int SetMessagingTimeout(Element element, float seconds);

// Reads `attribute` of `element` into `*out` (kNone when the read gives nothing or fails);
// returns the error code. An element in `*out` is a new reference.
int CopyAttributeValue(Element element, std::string_view attribute, Value* out);

// Reads the parameterised attribute `attribute` with `parameter`, as CopyAttributeValue.
int CopyParameterizedAttributeValue(Element element, std::string_view attribute,
                                    const Value& parameter, Value* out);

// Whether two references name the same element.
bool Equal(Element a, Element b);

Element Retain(Element element);
void Release(Element element);

// Gives back the reference a value holds, if any.
void ReleaseValue(const Value& value);

}  // namespace apple::ax
