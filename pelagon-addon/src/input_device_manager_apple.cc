#include "input_device_manager_apple.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "apple/accessibility.h"
#include "input_device_debug.h"

namespace orlix {
namespace {

namespace ax = apple::ax;

constexpr float kMessagingTimeoutSeconds = 0.1f;

// One owned reference to an accessibility element, given back when dropped.
class ElementRef {
 public:
  ElementRef() = default;
  explicit ElementRef(ax::Element element) : element_(element) {}
  ElementRef(ElementRef&& other) noexcept : element_(std::exchange(other.element_, 0)) {}
  ElementRef& operator=(ElementRef&& other) noexcept {
    if (this != &other) {
      Reset();
      element_ = std::exchange(other.element_, 0);
    }
    return *this;
  }
  ~ElementRef() { Reset(); }

  ax::Element get() const { return element_; }
  explicit operator bool() const { return element_ != 0; }
  void Reset() {
    if (element_ != 0) ax::Release(std::exchange(element_, 0));
  }

 private:
  ax::Element element_ = 0;
};

// One attribute value read, whose element reference (if any) is given back when dropped.
class ValueRef {
 public:
  ValueRef() = default;
  ValueRef(const ValueRef&) = delete;
  ValueRef& operator=(const ValueRef&) = delete;
  ~ValueRef() { Reset(); }

  ax::Value* slot() {
    Reset();
    return &value_;
  }
  bool has_value() const { return value_.kind != ax::Value::Kind::kNone; }
  const ax::Value& operator*() const { return value_; }
  const ax::Value* operator->() const { return &value_; }
  bool IsElement() const { return value_.kind == ax::Value::Kind::kElement; }
  bool IsBoxed(ax::BoxedType type) const {
    return value_.kind == ax::Value::Kind::kBoxed && value_.boxed == type;
  }
  // Hands the element reference over to the caller.
  ElementRef TakeElement() {
    ElementRef element(value_.element);
    value_ = ax::Value{};
    return element;
  }
  void Reset() {
    ax::ReleaseValue(value_);
    value_ = ax::Value{};
  }

 private:
  ax::Value value_;
};

// The focused element of an earlier call, shared with nobody else; released when replaced,
// forgotten or at process exit.
std::optional<ElementRef>& RememberedElement() {
  static std::optional<ElementRef> remembered;
  return remembered;
}

void Forget() { RememberedElement().reset(); }

bool AllFinite(double a, double b, double c, double d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

std::optional<InputBounds> GetElementFrameBounds(ax::Element element, const std::string& label) {
  ValueRef position, size;
  int error = ax::CopyAttributeValue(element, "AXPosition", position.slot());
  if (error != ax::kErrorSuccess || !position.has_value()) {
    debug::AnchorLine("Focused input bounds: ", label, " position unavailable, AXError=", error);
    return std::nullopt;
  }
  error = ax::CopyAttributeValue(element, "AXSize", size.slot());
  if (error != ax::kErrorSuccess || !size.has_value()) {
    debug::AnchorLine("Focused input bounds: ", label, " size unavailable, AXError=", error);
    return std::nullopt;
  }
  if (!position.IsBoxed(ax::BoxedType::kPoint) || !position->decodes ||
      !size.IsBoxed(ax::BoxedType::kSize) || !size->decodes) {
    debug::AnchorLine("Focused input bounds: failed to decode ", label, " position/size.");
    return std::nullopt;
  }
  const InputBounds bounds{position->x, position->y, size->width, size->height};
  if (AllFinite(bounds.x, bounds.y, bounds.width, bounds.height) && bounds.width > 0 &&
      bounds.height > 0) {
    debug::AnchorLine("Focused input bounds: using ", label, " bounds x=", bounds.x,
                      " y=", bounds.y, " width=", bounds.width, " height=", bounds.height);
    return bounds;
  }
  debug::AnchorLine("Focused input bounds: discarding ", label, " bounds x=", bounds.x,
                    " y=", bounds.y, " width=", bounds.width, " height=", bounds.height);
  return std::nullopt;
}

std::optional<InputBounds> GetSelectedRangeBounds(ax::Element element) {
  ValueRef range;
  int error = ax::CopyAttributeValue(element, "AXSelectedTextRange", range.slot());
  if (error != ax::kErrorSuccess || !range.has_value()) {
    debug::AnchorLine("Focused input bounds: selected text range unavailable, AXError=", error);
    return std::nullopt;
  }
  if (!range.IsBoxed(ax::BoxedType::kRange)) {
    debug::AnchorLine("Focused input bounds: selected text range value was not a CFRange.");
    return std::nullopt;
  }
  ValueRef rect;
  error = ax::CopyParameterizedAttributeValue(element, "AXBoundsForRange", *range, rect.slot());
  range.Reset();
  if (error != ax::kErrorSuccess || !rect.has_value()) {
    debug::AnchorLine("Focused input bounds: bounds for selected text range unavailable, AXError=",
                      error);
    return std::nullopt;
  }
  if (!rect.IsBoxed(ax::BoxedType::kRect) || !rect->decodes ||
      !AllFinite(rect->x, rect->y, rect->width, rect->height) || rect->width < 0 ||
      rect->height < 0) {
    debug::AnchorLine("Focused input bounds: selected text range bounds were not a CGRect.");
    return std::nullopt;
  }
  const InputBounds bounds{rect->x, rect->y, rect->width, rect->height};
  if (bounds.height > 0) {
    debug::AnchorLine("Focused input bounds: using selected text range bounds x=", bounds.x,
                      " y=", bounds.y, " width=", bounds.width, " height=", bounds.height);
    return bounds;
  }
  debug::AnchorLine("Focused input bounds: discarding selected text range bounds x=", bounds.x,
                    " y=", bounds.y, " width=", bounds.width, " height=", bounds.height);
  return std::nullopt;
}

constexpr int kMaxParentDepth = 8;

std::optional<InputBounds> GetFocusedParentBounds(ax::Element focused) {
  ElementRef parent;  // the parent read at the previous depth
  for (int depth = 1; depth <= kMaxParentDepth; ++depth) {
    ValueRef read;
    const int error =
        ax::CopyAttributeValue(parent ? parent.get() : focused, "AXParent", read.slot());
    parent.Reset();
    if (error != ax::kErrorSuccess || !read.has_value()) {
      debug::AnchorLine("Focused input bounds: parent unavailable at depth=", depth,
                        ", AXError=", error);
      return std::nullopt;
    }
    if (!read.IsElement()) {
      debug::AnchorLine("Focused input bounds: parent was not an AX element at depth=", depth);
      return std::nullopt;
    }
    parent = read.TakeElement();
    if (auto bounds =
            GetElementFrameBounds(parent.get(), "parent element depth=" + std::to_string(depth))) {
      return bounds;
    }
  }
  parent.Reset();
  debug::AnchorLine("Focused input bounds: no usable parent bounds within depth=", kMaxParentDepth);
  return std::nullopt;
}

bool IsTextRole(std::string_view role) {
  return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
}

// The focused element as read through the system-wide element.
struct FocusedRead {
  enum class Outcome {
    kRead,          // `element` holds the focused element
    kNoSystemWide,  // the system-wide element could not be created
    kNoFocus,       // no focused element could be read
  };
  Outcome outcome;
  ElementRef element;
};

FocusedRead ReadFocusedElement(bool changed_only) {
  ElementRef system_wide(ax::CreateSystemWide());
  if (!system_wide) {
    debug::AnchorLine("Focused input bounds: failed to create system-wide AX element.");
    return {FocusedRead::Outcome::kNoSystemWide, ElementRef()};
  }
  (void)ax::SetMessagingTimeout(system_wide.get(), kMessagingTimeoutSeconds);
  ValueRef read;
  const int error = ax::CopyAttributeValue(system_wide.get(), "AXFocusedUIElement", read.slot());
  if (error != ax::kErrorSuccess || !read.IsElement()) {
    if (!changed_only) {
      debug::AnchorLine("Focused input bounds: focused UI element unavailable, AXError=", error);
    }
    return {FocusedRead::Outcome::kNoFocus, ElementRef()};
  }
  return {FocusedRead::Outcome::kRead, read.TakeElement()};
}

enum class Role { kUnread, kText, kOther };

Role ReadRole(ax::Element element) {
  ValueRef read;
  const int error = ax::CopyAttributeValue(element, "AXRole", read.slot());
  if (error != ax::kErrorSuccess || !read.has_value() || read->kind != ax::Value::Kind::kString) {
    debug::AnchorLine("Focused input bounds: focused element role unavailable, AXError=", error);
    return Role::kUnread;
  }
  if (IsTextRole(read->string)) return Role::kText;
  debug::AnchorLine("Focused input bounds: focused element is not a text input role.");
  return Role::kOther;
}

// What the element's editable ancestor attribute answered.
enum class Ancestor {
  kFound,       // an element
  kNone,        // no value, or the attribute is not supported: the element is not editable
  kUnreadable,  // any other failure, or a value that is not an element
};

Ancestor ReadEditableAncestor(ax::Element element) {
  ValueRef ancestor;
  const int error = ax::CopyAttributeValue(element, "AXEditableAncestor", ancestor.slot());
  if (error == ax::kErrorSuccess && ancestor.IsElement()) return Ancestor::kFound;
  if (error == ax::kErrorSuccess && ancestor.has_value()) {
    debug::AnchorLine("Focused input bounds: editable ancestor was not an AX element.");
    return Ancestor::kUnreadable;
  }
  debug::AnchorLine("Focused input bounds: editable ancestor unavailable, AXError=", error);
  return error == ax::kErrorNoValue || error == ax::kErrorAttributeUnsupported
             ? Ancestor::kNone
             : Ancestor::kUnreadable;
}

// Where the bounds of a focused element are looked for.
enum class Search {
  kGiveUp,              // nowhere: the element's role and editability are not known
  kTextInput,           // its selected-text range, then its own frame, then its parents
  kEditableDescendant,  // its selected-text range, then its parents
  kNotEditable,         // nowhere, though the element is still remembered
};

// A text role is searched as such without asking for an editable ancestor. Any other element
// is searched only when it has a readable role and its editable ancestor answers: an element
// means it is inside an editable text, none means it is not editable.
Search ClassifyFocused(ax::Element focused) {
  const Role role = ReadRole(focused);
  if (role == Role::kText) return Search::kTextInput;
  const Ancestor ancestor = ReadEditableAncestor(focused);
  if (role == Role::kUnread) return Search::kGiveUp;
  switch (ancestor) {
    case Ancestor::kFound:
      return Search::kEditableDescendant;
    case Ancestor::kNone:
      debug::AnchorLine(
          "Focused input bounds: skipping selected text range because focused element is not "
          "editable.");
      return Search::kNotEditable;
    case Ancestor::kUnreadable:
      break;
  }
  return Search::kGiveUp;
}

std::optional<InputBounds> FindBounds(ax::Element focused, Search search) {
  if (search == Search::kNotEditable) {
    debug::AnchorLine(
        "Focused input bounds: skipping parent fallback because focused element is not "
        "editable.");
    return std::nullopt;
  }
  std::optional<InputBounds> bounds = GetSelectedRangeBounds(focused);
  if (!bounds && search == Search::kTextInput) {
    bounds = GetElementFrameBounds(focused, "focused text element");
  }
  if (!bounds) bounds = GetFocusedParentBounds(focused);
  return bounds;
}

}  // namespace

bool input_device_is_accessibility_trusted() { return ax::IsProcessTrusted(false); }

bool input_device_prompt_accessibility_trust() { return ax::IsProcessTrusted(true); }

OperationResult ensure_accessibility() {
  if (ax::IsProcessTrusted(false)) {
    debug::Line("Accessibility permission granted");
    return OperationResult::Success();
  }
  debug::Line("Accessibility permission missing");
  return OperationResult::Failure("Accessibility permission is not granted.");
}

std::optional<InputBounds> input_device_get_focused_input_bounds(bool changed_only) {
  if (!ax::IsProcessTrusted(false)) {
    Forget();
    if (!changed_only) {
      debug::AnchorLine("Focused input bounds requested without Accessibility permission.");
    }
    return std::nullopt;
  }
  FocusedRead read = ReadFocusedElement(changed_only);
  if (read.outcome == FocusedRead::Outcome::kNoSystemWide) return std::nullopt;
  if (read.outcome == FocusedRead::Outcome::kNoFocus) {
    Forget();
    return std::nullopt;
  }
  ElementRef focused = std::move(read.element);
  auto& remembered = RememberedElement();
  if (changed_only && remembered && ax::Equal(remembered->get(), focused.get())) {
    return std::nullopt;
  }
  (void)ax::SetMessagingTimeout(focused.get(), kMessagingTimeoutSeconds);
  const Search search = ClassifyFocused(focused.get());
  if (search == Search::kGiveUp) {
    Forget();
    return std::nullopt;
  }
  std::optional<InputBounds> bounds = FindBounds(focused.get(), search);
  if (!bounds)
    debug::AnchorLine("Focused input bounds: no usable bounds found for focused element.");
  // An element found not editable is remembered like one with bounds, so that a caller asking
  // only for changes hears nothing more of it.
  if (bounds || search == Search::kNotEditable) {
    remembered = std::move(focused);
  } else {
    Forget();
  }
  return bounds;
}

}  // namespace orlix
