// Linux has no Accessibility client interface this process could be trusted by: the process is
// never trusted and no element can be made, so the system code stops at its trust gate.
#include "apple/accessibility.h"

namespace apple::ax {

bool IsProcessTrusted(bool /*prompt*/) { return false; }
Element CreateSystemWide() { return 0; }
int SetMessagingTimeout(Element, float) { return kErrorCannotComplete; }

int CopyAttributeValue(Element, std::string_view, Value* out) {
  *out = Value{};
  return kErrorCannotComplete;
}

int CopyParameterizedAttributeValue(Element, std::string_view, const Value&, Value* out) {
  *out = Value{};
  return kErrorCannotComplete;
}

bool Equal(Element a, Element b) { return a == b; }
Element Retain(Element element) { return element; }
void Release(Element) {}

}  // namespace apple::ax
