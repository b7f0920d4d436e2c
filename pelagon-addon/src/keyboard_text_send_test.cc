/*
 * Checks the exact key events that sending text produces, using a simulated keyboard with a US
 * layout. The fixture grants permission and installs the layout; a test then sends a string and
 * compares the recorded events, run loop turns and debug output. The remaining tests cover refusal
 * without permission, invalid UTF-8 and a failure partway through, where what was not posted
 * matters as much as what was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apple/sim/accessibility.h"
#include "apple/sim/keyboard.h"
#include "apple/xkb_key_layout.h"
#include "input_device_manager_apple.h"

namespace orlix {
namespace {

namespace kb = apple::sim::keyboard;

// Set before any test body runs, because several tests compare debug lines captured from stdout.
const bool kDebugOn = [] { return setenv("ZEMLO_DEBUG_INPUT_DEVICE", "1", 1) == 0; }();

// One posted event, compared as a whole.
struct Posted {
  std::uint16_t key_code;
  bool down;
  std::uint64_t flags;
  std::u16string unicode;
  // Compares all four fields, so a wrong flag or missing text fails just as a wrong key does.
  bool operator==(const Posted&) const = default;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of Posted.
// Flags print in hex to match the tables, and std::dec restores the stream for the count that
// follows.
void PrintTo(const Posted& p, std::ostream* os) {
  *os << "{" << p.key_code << (p.down ? " down" : " up") << " 0x" << std::hex << p.flags << std::dec
      << " units=" << p.unicode.size() << "}";
}

class KeyboardTextSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kDebugOn);
    apple::sim::ax::Reset();
    apple::sim::ax::Current().trusted = true;
    kb::Reset();
    // Static, so the layout is built once and shared by the tests, while the simulator's state is
    // reset for each.
    static const auto us = apple::tis::MakeXkbKeyLayout("us", "mac");
    ASSERT_TRUE(us);
    kb::Current().current = apple::tis::InputSource{us};
    kb::Current().ascii_capable = apple::tis::InputSource{us};
  }

  // Leaves out `has_source`, which the tests check separately where it matters.
  static std::vector<Posted> Events() {
    std::vector<Posted> events;
    for (const auto& e : kb::Current().posted) {
      events.push_back({e.key_code, e.key_down, e.flags, e.unicode});
    }
    return events;
  }
};

TEST_F(KeyboardTextSend, PostsTheEventsOfEachComposedSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Posted> events;
  };
  // Modifier events carry no text, and flags build up and fall away in order. For Shift with
  // Option they go 0x20002, 0xA0022 for Option and both key events, then 0x20002 after Option is
  // released and 0 after Shift. Text not found on the layout uses key code 0 with no flags, the
  // same code as the letter a, so only the attached text tells them apart.
  const std::vector<Case> cases = {
      {"small a", "a", {{0, true, 0, u"a"}, {0, false, 0, u"a"}}},
      {"capital A with Shift",
       "A",
       {{56, true, 0x20002, u""},
        {0, true, 0x20002, u"A"},
        {0, false, 0x20002, u"A"},
        {56, false, 0, u""}}},
      {"a character only Option gives",
       "\xC3\xA5",
       {{58, true, 0x80020, u""},
        {0, true, 0x80020, u"\u00E5"},
        {0, false, 0x80020, u"\u00E5"},
        {58, false, 0, u""}}},
      {"Shift and Option",
       "\xC3\x85",
       {{56, true, 0x20002, u""},
        {58, true, 0xA0022, u""},
        {0, true, 0xA0022, u"\u00C5"},
        {0, false, 0xA0022, u"\u00C5"},
        {58, false, 0x20002, u""},
        {56, false, 0, u""}}},
      {"emoji through the Unicode fallback, both surrogates together",
       "\xF0\x9F\x98\x80",
       {{0, true, 0, u"\U0001F600"}, {0, false, 0, u"\U0001F600"}}},
      {"letter and combining accent as one sequence",
       "e\xCC\x81",
       {{0, true, 0, u"e\u0301"}, {0, false, 0, u"e\u0301"}}},
      {"CR LF is one Return press", "\r\n", {{36, true, 0, u"\r\n"}, {36, false, 0, u"\r\n"}}},
      {"lone LF", "\n", {{36, true, 0, u"\n"}, {36, false, 0, u"\n"}}},
      {"tab and backspace",
       "\t\b",
       {{48, true, 0, u"\t"}, {48, false, 0, u"\t"}, {51, true, 0, u"\b"}, {51, false, 0, u"\b"}}},
      {"digit from the main row", "1", {{18, true, 0, u"1"}, {18, false, 0, u"1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so the records of the previous case must be cleared
    // here.
    kb::Current().posted.clear();
    kb::Current().run_loop_turns.clear();
    testing::internal::CaptureStdout();
    const OperationResult result = input_device_send_text_via_keyboard_event(c.text);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(Events(), c.events);
    // One turn per call, not per sequence: tab and backspace make four events but still a single
    // turn.
    EXPECT_EQ(kb::Current().run_loop_turns, std::vector<double>{0.05});
    for (const auto& e : kb::Current().posted) EXPECT_TRUE(e.has_source);
  }
}

TEST_F(KeyboardTextSend, GateAndEmptyText) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(input_device_send_text_via_keyboard_event("").ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[InputDeviceMode][native] Accessibility permission granted\n"
            "[InputDeviceMode][native] Keyboard-event send requested with empty text; returning "
            "success.\n");
  apple::sim::ax::Current().trusted = false;
  // The empty string is included because it succeeds with permission; failing here shows that
  // permission is checked first.
  for (const char* text : {"", "a"}) {
    const OperationResult result = input_device_send_text_via_keyboard_event(text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Accessibility permission is not granted.");
  }
  EXPECT_TRUE(kb::Current().posted.empty());
  EXPECT_TRUE(kb::Current().run_loop_turns.empty());
}

// The inputs are an overlong encoding, an encoded surrogate and a sequence cut short. Two of them
// begin with valid letters, which must not be typed either, since the text is converted whole
// before any event is made.
TEST_F(KeyboardTextSend, InvalidUtf8PostsNothing) {
  for (std::string text :
       {std::string("ab\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("ok\xF0\x9F\x98")}) {
    const OperationResult result = input_device_send_text_via_keyboard_event(text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Failed to encode text for keyboard event send.");
  }
  EXPECT_TRUE(kb::Current().posted.empty());
}

// The Shift press of "A" was already created as event 3 but is dropped with its batch, so Shift is
// not left held down. "b" is never reached.
TEST_F(KeyboardTextSend, FailureAtTheNthEventPostsNothingOfThatSequenceOrAfter) {
  // "a" makes events 1-2; "A" would make 3-6 and fails at its key down (4).
  kb::Current().fail_event_creation_at = 4;
  testing::internal::CaptureStdout();
  const OperationResult result = input_device_send_text_via_keyboard_event("aAb");
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "Failed to create keyboard events for text send.");
  EXPECT_EQ(Events(), (std::vector<Posted>{{0, true, 0, u"a"}, {0, false, 0, u"a"}}));
  // The run loop is turned only after full success, even though "a" was posted.
  EXPECT_TRUE(kb::Current().run_loop_turns.empty());
  EXPECT_NE(output.find("Preparing keyboard-event send; text length=3\n"), std::string::npos);
  EXPECT_NE(output.find("Posted keyboard events for length=3\n"), std::string::npos);
}

// The first character takes 2 bytes and the emoji 4, giving 6; in UTF-16 they take 1 and 2 units,
// giving 3.
TEST_F(KeyboardTextSend, LengthsInTheDebugLinesAreBytesThenUtf16Units) {
  kb::Current().event_source_fails = true;  // events are then made without a source
  testing::internal::CaptureStdout();
  EXPECT_TRUE(input_device_send_text_via_keyboard_event("\xC3\xA9\xF0\x9F\x98\x80").ok);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("text length=6\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Posted keyboard events for length=3\n"), std::string::npos) << output;
  // An ASSERT, because the next line indexes the first element and must not run on an empty list.
  ASSERT_FALSE(kb::Current().posted.empty());
  EXPECT_FALSE(kb::Current().posted[0].has_source);
}

}  // namespace
}  // namespace orlix
