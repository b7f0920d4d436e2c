/*
 * Runs the focused-input search against a simulated accessibility tree that counts reads and live
 * references, so a test can check the bounds, the debug lines and what is still held afterwards. A
 * test builds elements with Focus, Frame, SelectedRect and Parent, calls Search, then looks at the
 * returned bounds and at the text kept in output_. Both the tree and the element remembered by the
 * searched code outlive a test, so SetUp has to clear the remembered element first and the tree
 * second.
 */
#include "input_device_manager_apple.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "apple/sim/accessibility.h"
#include "input_device_debug.h"

namespace orlix {
namespace {

namespace sim = apple::sim::ax;
using apple::ax::Element;
using apple::ax::Value;

// The debug lines are part of what these tests check: the switch is read on first use, after
// this has run.
const bool kDebugOn = [] { return setenv("ZEMLO_DEBUG_INPUT_DEVICE", "1", 1) == 0; }();

// Spelled out instead of built from the two prefix constants, so changing either constant makes
// these tests fail.
constexpr const char* kAnchor = "[InputDeviceMode][native] [MARRIN_MINI_INPUT_ANCHOR] ";

class FocusedInputBounds : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(kDebugOn);
    // Forget what an earlier test left remembered, against the machine it was taken from.
    sim::Current().trusted = false;
    (void)input_device_get_focused_input_bounds(true);
    // The call above had no trust, so it dropped the remembered element before reading anything;
    // the new tree starts with no reference held from the old one.
    sim::Reset();
    // Without trust a search ends at its first check.
    sim::Current().trusted = true;
  }

  // A focused element with `role` (none when empty).
  Element Focus(const std::string& role) {
    const Element element = sim::AddElement();
    // Setting the attribute again moves the focus, so a second Focus call makes a new element the
    // focused one.
    sim::SetAttribute(sim::kSystemWide, "AXFocusedUIElement", sim::IsElement(element));
    // When the role is left out, reading it fails with -25205, which the unread-role case below
    // relies on.
    if (!role.empty()) sim::SetAttribute(element, "AXRole", sim::Is(Value::String(role)));
    return element;
  }

  // Position and size are set together because a frame counts only when both can be read; width
  // and height must also be above 0.
  static void Frame(Element element, double x, double y, double width, double height) {
    sim::SetAttribute(element, "AXPosition", sim::Is(Value::Point(x, y)));
    sim::SetAttribute(element, "AXSize", sim::Is(Value::Size(width, height)));
  }

  // The range (3, 0) is an empty selection, a caret at offset 3. The rectangle is usable when its
  // height is above 0; a width of 0 is accepted.
  static void SelectedRect(Element element, double x, double y, double width, double height) {
    sim::SetAttribute(element, "AXSelectedTextRange", sim::Is(Value::Range(3, 0)));
    sim::SetParameterized(element, "AXBoundsForRange", sim::Is(Value::Rect(x, y, width, height)));
  }

  // Answers the new parent so that calls can be chained upwards. It has no frame and no parent of
  // its own until a test sets them.
  static Element Parent(Element child) {
    const Element parent = sim::AddElement();
    sim::SetAttribute(child, "AXParent", sim::IsElement(parent));
    return parent;
  }

  // Runs one search, keeping its standard output.
  std::optional<InputBounds> Search(bool changed_only) {
    // The capture surrounds a single call, so output_ holds the lines of the latest search alone
    // and must be checked before the next one.
    testing::internal::CaptureStdout();
    auto bounds = input_device_get_focused_input_bounds(changed_only);
    output_ = testing::internal::GetCapturedStdout();
    return bounds;
  }

  // Every reference taken was given back, except the remembered element's.
  static void ExpectBalanced(int remembered) {
    // One reference stays live when the search ended with an element remembered, none when it
    // forgot.
    EXPECT_EQ(sim::LiveReferences(), remembered);
    EXPECT_EQ(sim::Current().releases_of_unknown, 0);
  }

  std::string output_;
};

void ExpectBounds(const std::optional<InputBounds>& got, double x, double y, double width,
                  double height) {
  // A fatal failure here leaves only this helper, not the calling test; it keeps the lines below
  // from reading an absent value. The numbers pass through the search unchanged, so exact
  // comparison works.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->x, x);
  EXPECT_EQ(got->y, y);
  EXPECT_EQ(got->width, width);
  EXPECT_EQ(got->height, height);
}

TEST(InputDeviceDebugSwitch, IsOnOnlyForANonEmptyValueNotStartingWithZero) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only the first character decides, so "0x" is off just like "0".
  for (const Case& c : std::vector<Case>{{nullptr, false},
                                         {"", false},
                                         {"0", false},
                                         {"0x", false},
                                         {"1", true},
                                         {"yes", true}}) {
    EXPECT_EQ(DebugSwitchFromValue(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(FocusedInputBounds, TakesEachBranchOfTheSearch) {
  struct Case {
    const char* name;
    std::function<void(FocusedInputBounds&)> setup;
    std::optional<InputBounds> bounds;
    std::string last_line;  // the line that decides, after the anchor prefix
    // 1 when the search finds bounds or finds the element not editable; 0 when it gives up or
    // finds nothing.
    int remembered;
  };
  const std::vector<Case> cases = {
      {"caret of a text field (width 0)",
       [](auto& t) { SelectedRect(t.Focus("AXTextField"), 10, 20, 0, 18); },
       InputBounds{10, 20, 0, 18},
       "Focused input bounds: using selected text range bounds x=10 y=20 width=0 height=18", 1},
      {"range of height 0 falls back to the element's frame",
       [](auto& t) {
         const Element e = t.Focus("AXTextArea");
         // A height of 0 rules the range out even though its width is 5, and the element's own
         // frame is next in line for a text role.
         SelectedRect(e, 10, 20, 5, 0);
         Frame(e, 1.5, 2, 300, 24);
       },
       InputBounds{1.5, 2, 300, 24},
       "Focused input bounds: using focused text element bounds x=1.5 y=2 width=300 height=24", 1},
      {"a frame of width 0 is discarded at every level until a parent has a usable one",
       [](auto& t) {
         const Element e = t.Focus("AXComboBox");
         sim::SetAttribute(e, "AXSelectedTextRange", sim::Fails(apple::ax::kErrorNoValue));
         Frame(e, 0, 0, 0, 10);
         const Element p1 = Parent(e);
         Frame(p1, 0, 0, 10, 0);
         // The element fails on width and its parent on height, so the bounds come from the
         // grandparent, at depth 2.
         Frame(Parent(p1), 7, 8, 90, 30);
       },
       InputBounds{7, 8, 90, 30},
       "Focused input bounds: using parent element depth=2 bounds x=7 y=8 width=90 height=30", 1},
      {"range that is not a range value",
       [](auto& t) {
         const Element e = t.Focus("AXTextField");
         sim::SetAttribute(e, "AXSelectedTextRange", sim::Is(Value::Point(1, 1)));
         // With no frame of its own and no parent, the element has nothing left to fall back on
         // after the range is refused.
         sim::SetAttribute(e, "AXParent", sim::Fails(apple::ax::kErrorNoValue));
       },
       std::nullopt, "Focused input bounds: no usable bounds found for focused element.", 0},
      {"range bounds not finite",
       [](auto& t) {
         const Element e = t.Focus("AXTextField");
         // The height of 1 would pass, but one coordinate that is not finite discards the whole
         // rectangle.
         SelectedRect(e, NAN, 0, 1, 1);
         Frame(e, 1, 2, 3, 4);
       },
       InputBounds{1, 2, 3, 4},
       "Focused input bounds: using focused text element bounds x=1 y=2 width=3 height=4", 1},
      {"a non-text role with an editable ancestor: range, then parents, never its own frame",
       [](auto& t) {
         const Element e = t.Focus("AXGroup");
         // What matters is that the answer is an element; nothing is read from the ancestor
         // itself.
         sim::SetAttribute(e, "AXEditableAncestor", sim::IsElement(sim::AddElement()));
         sim::SetAttribute(e, "AXSelectedTextRange", sim::Fails(apple::ax::kErrorNoValue));
         // This frame is usable and still passed over: the own frame is tried for text roles
         // alone, since a group's frame need not be that of the text.
         Frame(e, 1, 1, 100, 100);
         Frame(Parent(e), 5, 6, 70, 20);
       },
       InputBounds{5, 6, 70, 20},
       "Focused input bounds: using parent element depth=1 bounds x=5 y=6 width=70 height=20", 1},
      {"not editable (no value): no bounds, no parent search, remembered",
       [](auto& t) {
         const Element e = t.Focus("AXButton");
         sim::SetAttribute(e, "AXEditableAncestor", sim::Fails(apple::ax::kErrorNoValue));
         // The parent has a usable frame, so getting no bounds shows that the parents were not
         // searched.
         Frame(Parent(e), 5, 6, 70, 20);
       },
       std::nullopt, "Focused input bounds: no usable bounds found for focused element.", 1},
      {"not editable (unsupported)", [](auto& t) { t.Focus("AXButton"); }, std::nullopt,
       "Focused input bounds: no usable bounds found for focused element.", 1},
      {"editable ancestor fails otherwise: failure exit",
       [](auto& t) {
         const Element e = t.Focus("AXButton");
         // A failure other than "no value" or "unsupported" leaves editability unknown, so the
         // search gives up and remembers nothing, and a later changed-only call asks again.
         sim::SetAttribute(e, "AXEditableAncestor", sim::Fails(apple::ax::kErrorCannotComplete));
       },
       std::nullopt, "Focused input bounds: editable ancestor unavailable, AXError=-25204", 0},
      {"unread role with an editable ancestor: failure exit",
       [](auto& t) {
         const Element e = t.Focus("");
         // The ancestor is read even though the role was not, but it cannot make up for it. A
         // found ancestor writes no line, which leaves the role's line as the last.
         sim::SetAttribute(e, "AXEditableAncestor", sim::IsElement(sim::AddElement()));
       },
       std::nullopt, "Focused input bounds: focused element role unavailable, AXError=-25205", 0},
      {"unread role, not editable: failure exit (the role is not known)",
       [](auto& t) {
         const Element e = t.Focus("");
         // The role read succeeds but gives a point, and a value that is not a string counts as
         // unread.
         sim::SetAttribute(e, "AXRole", sim::Is(Value::Point(0, 0)));
         sim::SetAttribute(e, "AXEditableAncestor", sim::Fails(apple::ax::kErrorNoValue));
       },
       std::nullopt, "Focused input bounds: editable ancestor unavailable, AXError=-25212", 0},
      {"editable ancestor that is not an element",
       [](auto& t) {
         const Element e = t.Focus("AXGroup");
         sim::SetAttribute(e, "AXEditableAncestor", sim::Is(Value::String("x")));
       },
       std::nullopt, "Focused input bounds: editable ancestor was not an AX element.", 0},
      {"parent search gives up after depth 8 though a ninth parent has a frame",
       [](auto& t) {
         const Element e = t.Focus("AXTextField");
         Element current = e;
         for (int depth = 1; depth <= 9; ++depth) current = Parent(current);
         // Only the ninth parent has a frame, one level beyond the limit of eight.
         Frame(current, 1, 1, 50, 50);
       },
       std::nullopt, "Focused input bounds: no usable bounds found for focused element.", 0},
      {"parent that gives nothing",
       [](auto& t) {
         const Element e = t.Focus("AXTextField");
         // The first parent is an element without a frame; the read at depth 2 then succeeds with
         // no value, which ends the climb like an error.
         sim::SetAttribute(Parent(e), "AXParent", sim::IsNothing());
       },
       std::nullopt, "Focused input bounds: no usable bounds found for focused element.", 0},
      {"position that does not decode",
       [](auto& t) {
         const Element e = t.Focus("AXTextField");
         Value point = Value::Point(1, 1);
         // A position of the right type that cannot be decoded discards the frame, although the
         // size is good.
         point.decodes = false;
         sim::SetAttribute(e, "AXPosition", sim::Is(point));
         sim::SetAttribute(e, "AXSize", sim::Is(Value::Size(5, 5)));
       },
       std::nullopt, "Focused input bounds: no usable bounds found for focused element.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once for the whole test, so it is called again here to keep one
    // case's tree and remembered element out of the next.
    SetUp();
    c.setup(*this);
    const auto bounds = Search(false);
    if (c.bounds) {
      ExpectBounds(bounds, c.bounds->x, c.bounds->y, c.bounds->width, c.bounds->height);
    } else {
      EXPECT_FALSE(bounds);
    }
    // The prefix and the line break pin down a whole line, which may stand anywhere in the output.
    EXPECT_NE(output_.find(std::string(kAnchor) + c.last_line + "\n"), std::string::npos)
        << output_;
    ExpectBalanced(c.remembered);
  }
}

TEST_F(FocusedInputBounds, WritesTheLinesOfEachFallback) {
  const Element e = Focus("AXGroup");
  sim::SetAttribute(e, "AXEditableAncestor", sim::Fails(apple::ax::kErrorNoValue));
  ASSERT_FALSE(Search(false));
  // Comparing the full text checks the order of the lines and that no others are written.
  EXPECT_EQ(output_,
            std::string(kAnchor) +
                "Focused input bounds: focused element is not a text input role.\n" + kAnchor +
                "Focused input bounds: editable ancestor unavailable, AXError=-25212\n" + kAnchor +
                "Focused input bounds: skipping selected text range because focused element is "
                "not editable.\n" +
                kAnchor +
                "Focused input bounds: skipping parent fallback because focused element is not "
                "editable.\n" +
                kAnchor + "Focused input bounds: no usable bounds found for focused element.\n");

  sim::Reset();
  sim::Current().trusted = true;
  Element current = Focus("AXTextField");
  for (int depth = 1; depth <= 9; ++depth) current = Parent(current);
  // A plain search does not compare the focus with the remembered element, so what the first half
  // left there does not stop this one.
  ASSERT_FALSE(Search(false));
  EXPECT_NE(output_.find("parent element depth=8 position unavailable, AXError=-25205\n"),
            std::string::npos);
  // The loop ends after depth 8, so the ninth parent is never asked for its frame.
  EXPECT_EQ(output_.find("depth=9"), std::string::npos);
  EXPECT_NE(output_.find("Focused input bounds: no usable parent bounds within depth=8\n"),
            std::string::npos);
}

TEST_F(FocusedInputBounds, SetsTheMessagingTimeoutOnTheSystemWideAndFocusedElementsOnly) {
  const Element e = Focus("AXTextField");
  const Element parent = Parent(e);
  Frame(parent, 0, 0, 10, 10);
  // The height of 0 makes the range unusable and the element has no frame, so the search has to
  // reach the parent, whose timeout is checked below.
  SelectedRect(e, 0, 0, 1, 0);
  ASSERT_TRUE(Search(false));
  auto& nodes = sim::Current().nodes;
  EXPECT_FLOAT_EQ(nodes[sim::kSystemWide].timeout, 0.1f);
  EXPECT_FLOAT_EQ(nodes[e].timeout, 0.1f);
  // The parent was read but given no timeout, so its value is still -1.
  EXPECT_EQ(nodes[parent].timeout, -1);
  ASSERT_EQ(nodes[e].parameters.size(), 1u);
  EXPECT_EQ(nodes[e].parameters[0].location, 3);  // the selected range was handed on
}

TEST_F(FocusedInputBounds, ChangedVariantAnswersOnlyForANewFocusedElement) {
  const Element first = Focus("AXTextField");
  SelectedRect(first, 1, 2, 3, 4);
  ASSERT_TRUE(Search(false));

  const int reads = sim::TotalReads();
  // The focus has not moved, so the search stops right after comparing elements, before it reads a
  // role or writes a line.
  EXPECT_FALSE(Search(true));
  EXPECT_EQ(sim::TotalReads(), reads + 1);  // only the focused-element read
  EXPECT_EQ(output_, "");
  ExpectBalanced(1);

  const Element second = Focus("AXTextField");
  SelectedRect(second, 5, 6, 7, 8);
  ExpectBounds(Search(true), 5, 6, 7, 8);
  // Remembering the second element gave back the reference to the first, so one is still held, not
  // two.
  ExpectBalanced(1);

  // A plain call answers for the same element again.
  ExpectBounds(Search(false), 5, 6, 7, 8);
}

TEST_F(FocusedInputBounds, RemembersANonEditableElementWithoutFurtherReads) {
  const Element e = Focus("AXButton");
  sim::SetAttribute(e, "AXEditableAncestor", sim::Fails(apple::ax::kErrorAttributeUnsupported));
  ASSERT_FALSE(Search(false));
  const int reads = sim::TotalReads();
  EXPECT_FALSE(Search(true));
  // Both searches answer without bounds, so the read count is what shows that the second stopped
  // at the remembered element.
  EXPECT_EQ(sim::TotalReads(), reads + 1);
  ExpectBalanced(1);
}

TEST_F(FocusedInputBounds, ElementWithoutBoundsIsForgottenSoTheChangedVariantAsksAgain) {
  const Element e = Focus("AXTextField");
  sim::SetAttribute(e, "AXSelectedTextRange", sim::Fails(apple::ax::kErrorNoValue));
  ASSERT_FALSE(Search(false));
  ExpectBalanced(0);
  Frame(e, 1, 1, 2, 2);
  // The focus is the same as before. Had the element been remembered without bounds, this call
  // would answer nothing and the new frame would go unnoticed.
  ExpectBounds(Search(true), 1, 1, 2, 2);
}

TEST_F(FocusedInputBounds, EarlyExitsAndTheirLines) {
  SelectedRect(Focus("AXTextField"), 1, 2, 3, 4);
  // This leaves an element remembered, so the balance of 0 below shows that losing trust drops it.
  ASSERT_TRUE(Search(false));

  // Without trust: no bounds, the remembered element forgotten, a line only from the plain call.
  sim::Current().trusted = false;
  EXPECT_FALSE(Search(true));
  EXPECT_EQ(output_, "");
  ExpectBalanced(0);
  EXPECT_FALSE(Search(false));
  EXPECT_EQ(output_, std::string(kAnchor) +
                         "Focused input bounds requested without Accessibility permission.\n");
  sim::Current().trusted = true;

  sim::SetAttribute(sim::kSystemWide, "AXFocusedUIElement", sim::Fails(apple::ax::kErrorNoValue));
  // With no focus, as without trust, the changed-only call stays silent and the plain call writes
  // the reason.
  EXPECT_FALSE(Search(true));
  EXPECT_EQ(output_, "");
  EXPECT_FALSE(Search(false));
  EXPECT_EQ(output_, std::string(kAnchor) +
                         "Focused input bounds: focused UI element unavailable, AXError=-25212\n");

  sim::Current().system_wide_fails = true;
  EXPECT_FALSE(Search(true));
  // Unlike the two exits above, this one writes its line for a changed-only call too.
  EXPECT_EQ(output_, std::string(kAnchor) +
                         "Focused input bounds: failed to create system-wide AX element.\n");
  // This exit leaves the remembered element as it was; none is held because the exit without trust
  // had already dropped it.
  ExpectBalanced(0);
}

TEST_F(FocusedInputBounds, TrustChecksAndTheGate) {
  EXPECT_TRUE(input_device_is_accessibility_trusted());
  sim::Current().trusted = false;
  sim::Current().prompt_grants = false;
  EXPECT_FALSE(input_device_is_accessibility_trusted());
  EXPECT_FALSE(input_device_prompt_accessibility_trust());
  // Two questions were asked but one prompt was shown: the plain check is silent, and refusing the
  // prompt leaves trust off.
  EXPECT_EQ(sim::Current().prompts, 1);

  testing::internal::CaptureStdout();
  const OperationResult denied = ensure_accessibility();
  // The gate's line carries the first prefix alone, since the anchor prefix belongs to the bounds
  // search.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[InputDeviceMode][native] Accessibility permission missing\n");
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.message, "Accessibility permission is not granted.");

  sim::Current().prompt_grants = true;
  // Trust could be granted now, but only a prompt brings it about, so the plain check still
  // answers no.
  EXPECT_FALSE(input_device_is_accessibility_trusted());  // checking never prompts
  EXPECT_EQ(sim::Current().prompts, 1);
  EXPECT_TRUE(input_device_prompt_accessibility_trust());
  // The gate asks for the current trust on each call, so it passes as soon as the prompt has been
  // granted.
  EXPECT_TRUE(ensure_accessibility().ok);
}

}  // namespace
}  // namespace orlix
