/*
 * Answers three questions about a ScalarType from one constant table: whether it is an element
 * type, how many bytes an element takes and what it is called. The enum value is the table index,
 * so isValid has to hold before any lookup; elementSize enforces this with a check and toString
 * falls back to fixed names.
 */
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"

#include "executorch/runtime/platform/assert.h"

namespace executorch::runtime {

using ::executorch::aten::ScalarType;

namespace {

struct TypeEntry {
  const char* name;
  // Bytes per stored element.
  size_t size;
};

// Indexed by the ScalarType value.
constexpr TypeEntry kTypes[] = {
    {"Byte", 1},
    {"Char", 1},
    {"Short", 2},
    {"Int", 4},
    {"Long", 8},
    {"Half", 2},
    {"Float", 4},
    {"Double", 8},
    {"ComplexHalf", 4},
    {"ComplexFloat", 8},
    {"ComplexDouble", 16},
    {"Bool", 1},
    {"QInt8", 1},
    {"QUInt8", 1},
    {"QInt32", 4},
    {"BFloat16", 2},
    {"QUInt4x2", 1},
    {"QUInt2x4", 1},
    {"Bits1x8", 1},
    {"Bits2x4", 1},
    {"Bits4x2", 1},
    {"Bits8", 1},
    {"Bits16", 2},
    {"Float8_e5m2", 1},
    {"Float8_e4m3fn", 1},
    {"Float8_e5m2fnuz", 1},
    {"Float8_e4m3fnuz", 1},
    {"UInt16", 2},
    {"UInt32", 4},
    {"UInt64", 8},
};
// Catches a table whose length differs from the enum, but not two entries in the wrong order, so a
// new type must go in at the position of its value.
static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == static_cast<size_t>(ScalarType::Undefined));

}  // namespace

// Undefined follows the last element type and is itself not valid. The signed comparison also
// rejects negative values from a bad cast.
bool isValid(ScalarType type) {
  const int value = static_cast<int>(type);
  return value >= 0 && value < static_cast<int>(ScalarType::Undefined);
}

// Aborts on an invalid type instead of returning an error, so code handling unchecked input calls
// isValid first, as MethodOutputs::add_tensor does.
size_t elementSize(ScalarType type) {
  ET_CHECK_MSG(isValid(type), "Unknown ScalarType %d", static_cast<int>(type));
  return kTypes[static_cast<int>(type)].size;
}

// Accepts any value, which makes it usable in messages about invalid types. The strings are
// literals and need no freeing.
const char* toString(ScalarType type) {
  if (isValid(type)) return kTypes[static_cast<int>(type)].name;
  if (type == ScalarType::Undefined) return "Undefined";
  return "UNKNOWN_SCALAR";
}

}  // namespace executorch::runtime
