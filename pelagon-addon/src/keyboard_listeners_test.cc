/*
 * Drives the global-shortcut and Enter-to-stop listeners against simulated event taps, Caps Lock
 * hardware and accessibility permission. The tests set the simulated state, start a listener,
 * inject key events, then compare what reached applications, which callbacks ran and which debug
 * lines were printed. The simulators are shared global state, so the fixture stops both listeners
 * and resets them before a test, and afterwards checks that everything taken was given back.
 * Shortcut gestures are written as tables of timed steps; failure, timeout and restart behaviour
 * have tests of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apple/sim/accessibility.h"
#include "apple/sim/event_taps.h"
#include "apple/sim/hid.h"
#include "input_device_manager_apple.h"

namespace orlix {
namespace {

namespace taps = apple::sim::taps;
namespace hid = apple::sim::hid;
using apple::cg::EventType;
using apple::cg::TapEvent;

// Runs during static initialisation, so the variable is set before any test body starts. Tests
// that compare captured stdout rely on the debug lines it turns on; SetUp fails if setenv did not
// succeed.
const bool kDebugOn = [] { return setenv("ZEMLO_DEBUG_INPUT_DEVICE", "1", 1) == 0; }();

// Nanoseconds in a millisecond: the clock advances in nanoseconds, so a step can land 1 ns past a
// limit.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint16_t kSetStopPhase = 0xFFFF;  // a step that sets the stop phase to `flags`

// Caps Lock (57), right Shift (60), left Shift (56), Commands (55 left, 54 right), Options (58
// left, 61 right), with their flags.
constexpr std::uint64_t kCaps = 0x10000, kShift = 0x20000;
// Each value joins a bit shared by both sides with a bit for one side: right Shift is 0x20004 and
// left Shift 0x20002. Holding both Options gives 0x80060.
constexpr std::uint64_t kRShift = kShift | 0x4, kLShift = kShift | 0x2;
constexpr std::uint64_t kLCmd = 0x100000 | 0x8, kRCmd = 0x100000 | 0x10;
constexpr std::uint64_t kLOpt = 0x80000 | 0x20, kROpt = 0x80000 | 0x40;

// The clock moves by `advance_ns` before the event, so it is the gap since the previous step.
// `pass` is not looked at when the step sets the stop phase.
struct Step {
  std::uint64_t advance_ns;
  std::uint16_t key;
  std::uint64_t flags;
  bool pass;  // expected: the event reaches applications
};

class KeyboardListeners : public ::testing::Test {
 protected:
  // Also called by hand for each row of the gesture table, so it must work whether or not a
  // listener is running. The stops come before the resets so that a live listener gives up its tap
  // while the simulator still has it on record.
  void SetUp() override {
    ASSERT_TRUE(kDebugOn);
    (void)input_device_stop_global_shortcut_listener();
    (void)input_device_stop_enter_stop_listener();
    apple::sim::ax::Reset();
    apple::sim::ax::Current().trusted = true;
    taps::Reset();
    hid::Reset();
    phases_.clear();
  }

  // The stops come first because a running listener still owns a tap, which would fail the checks
  // below. Taken and released counts are compared with each other, not with a fixed number,
  // because tests start listeners a different number of times.
  void TearDown() override {
    (void)input_device_stop_global_shortcut_listener();
    (void)input_device_stop_enter_stop_listener();
    EXPECT_TRUE(taps::Current().taps.empty());
    EXPECT_TRUE(taps::Current().sources.empty());
    EXPECT_EQ(taps::Current().releases_of_unknown, 0);
    EXPECT_EQ(hid::Current().services_taken, hid::Current().services_released);
    EXPECT_EQ(hid::Current().connections_opened, hid::Current().connections_closed);
  }

  // The callback writes through `this`, so the listener must not outlive the fixture; TearDown
  // stops it before `phases_` is destroyed.
  OperationResult StartShortcut(InputDeviceGlobalShortcutMode mode) {
    return input_device_start_global_shortcut_listener(
        mode, [this](InputDeviceGlobalShortcutPhase phase) { phases_.push_back(phase); });
  }

  // Returns true when the event goes on to applications and false when the listener swallows it.
  // The three zeros mean no auto-repeat, no posting program and no user data, so the event looks
  // like a real key.
  static bool Flags(std::uint16_t key, std::uint64_t flags) {
    return taps::Inject(EventType::kFlagsChanged, TapEvent{key, flags, 0, 0, 0});
  }

  // Uses EXPECT, so a wrong step does not end the run: later steps still execute, and the index in
  // the message tells which one failed.
  void Run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      hid::AdvanceClock(step.advance_ns);
      if (step.key == kSetStopPhase) {
        EXPECT_TRUE(input_device_set_global_shortcut_stop_phase_enabled(step.flags != 0).ok);
        continue;
      }
      EXPECT_EQ(Flags(step.key, step.flags), step.pass) << "step " << i;
    }
  }

  std::vector<InputDeviceGlobalShortcutPhase> phases_;
};

using Phases = std::vector<InputDeviceGlobalShortcutPhase>;

// Each row checks three results together: which events pass, which phases are reported and which
// Caps Lock states are written back. A press that completes a gesture is swallowed, while a first
// press passes because it may turn out to be ordinary typing.
TEST_F(KeyboardListeners, GesturesOfEachModeAtTheirBoundaries) {
  struct Case {
    const char* name;
    InputDeviceGlobalShortcutMode mode;
    std::vector<Step> steps;
    Phases phases;
    // The state written back is the one before the gesture's first press. Presses on, off in time
    // give false. With on, then off too late, then on in time, the late press opens a new pair;
    // Caps Lock was on before it, so true is written.
    std::vector<bool> caps_sets;  // Caps Lock states set through the HID system
  };
  // The limits are inclusive: in the right Shift row the gaps 10 + 10 + 680 make exactly 700 ms
  // between the two presses and still toggle, while 1 ns more does not. The release and the left
  // Shift press in between neither count nor break the pair. In the left Command and Option row,
  // letting go of left Option while right Option stays down re-arms the gesture, so pressing it
  // again gives the second toggle.
  const std::vector<Case> cases = {
      {"rapidCaps: 1200 ms apart toggles and undoes the first press",
       kRapidCaps,
       {{0, 57, kCaps, true}, {1200 * kMs, 57, 0, false}},
       {kShortcutToggle},
       {false}},
      {"rapidCaps: 1200 ms + 1 ns apart is two first presses",
       kRapidCaps,
       {{0, 57, kCaps, true}, {1200 * kMs + 1, 57, 0, true}, {10 * kMs, 57, kCaps, false}},
       {kShortcutToggle},
       {true}},
      {"rapidCaps: three quick presses toggle once; the third opens a new window",
       kRapidCaps,
       {{0, 57, kCaps, true}, {100 * kMs, 57, 0, false}, {100 * kMs, 57, kCaps, true}},
       {kShortcutToggle},
       {false}},
      {"rapidCaps: a flags change that keeps Caps Lock is not a press",
       kRapidCaps,
       {{0, 57, 0, true}, {0, 56, kLShift, true}},
       {},
       {}},
      {"doubleCapsStartSingleCapsStop: double starts, then one press stops",
       kDoubleCapsStartSingleCapsStop,
       {{0, 57, kCaps, true},
        {300 * kMs, 57, 0, false},
        {0, kSetStopPhase, 1, true},
        {5000 * kMs, 57, kCaps, false}},
       {kShortcutStart, kShortcutStop},
       {false, false}},
      {"shiftCaps: Caps Lock alone is left alone; with Shift it toggles and is undone",
       kShiftCaps,
       {{0, 57, kCaps, true}, {0, 57, 0, true}, {0, 57, kCaps | kLShift, false}},
       {kShortcutToggle},
       {false}},
      {"doubleRightShift: exactly 700 ms apart toggles; releases and left Shift never count",
       kDoubleRightShift,
       {{0, 60, kRShift, true},
        {10 * kMs, 60, 0, true},
        {10 * kMs, 56, kLShift, true},
        {680 * kMs, 60, kRShift, false}},
       {kShortcutToggle},
       {}},
      {"doubleRightShift: 700 ms + 1 ns apart does not",
       kDoubleRightShift,
       {{0, 60, kRShift, true}, {700 * kMs + 1, 60, kRShift, true}},
       {},
       {}},
      {"doubleRightShiftStartSingleRightShiftStop: start, stop, then a double again",
       kDoubleRightShiftStartSingleRightShiftStop,
       {{0, 60, kRShift, true},
        {100 * kMs, 60, kRShift, false},
        {0, kSetStopPhase, 1, true},
        {100 * kMs, 60, kRShift, false},
        {0, kSetStopPhase, 0, true},
        {100 * kMs, 60, kRShift, true},
        {100 * kMs, 60, kRShift, false}},
       {kShortcutStart, kShortcutStop, kShortcutStart},
       {}},
      {"turning the stop phase on clears a first press",
       kDoubleRightShiftStartSingleRightShiftStop,
       {{0, 60, kRShift, true},
        {0, kSetStopPhase, 1, true},
        {0, kSetStopPhase, 0, true},
        {100 * kMs, 60, kRShift, true}},
       {},
       {}},
      {"leftCommandOption: reports once while held; right Option adds nothing; a release re-arms",
       kLeftCommandOption,
       {{0, 55, kLCmd, true},
        {0, 58, kLCmd | kLOpt, false},
        {0, 61, kLCmd | kLOpt | kROpt, true},
        {0, 58, kLCmd | kROpt, true},
        {0, 58, kLCmd | kLOpt | kROpt, false},
        {0, 56, kLCmd | kLOpt | kLShift, true}},
       {kShortcutToggle, kShortcutToggle},
       {}},
      {"rightCommandOption ignores the left keys",
       kRightCommandOption,
       {{0, 55, kLCmd, true}, {0, 58, kLCmd | kLOpt, true}, {0, 61, kRCmd | kROpt, false}},
       {kShortcutToggle},
       {}},
      {"anyCommandOption takes either side",
       kAnyCommandOption,
       {{0, 54, kRCmd, true}, {0, 58, kRCmd | kLOpt, false}},
       {kShortcutToggle},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one test body, so the fixture is cycled by hand to give each row fresh simulators
    // and an empty `phases_`. Googletest's own SetUp and TearDown still run around the whole test.
    SetUp();
    // The output is only discarded. Googletest allows one stdout capture at a time, so it has to
    // be ended before the next row begins another.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(StartShortcut(c.mode).ok);
    Run(c.steps);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(phases_, c.phases);
    EXPECT_EQ(hid::Current().caps_lock_sets, c.caps_sets);
    TearDown();
  }
}

TEST_F(KeyboardListeners, CapsLockStateReadAtStartAndRestoreFailure) {
  // Must be set before the start, because the listener reads the initial state then and takes a
  // later event as a press only if it differs.
  hid::Current().caps_lock = true;
  ASSERT_TRUE(StartShortcut(kRapidCaps).ok);
  EXPECT_TRUE(Flags(57, kCaps));  // already on: no press
  // Off, then on again within the window: undone back to on.
  EXPECT_TRUE(Flags(57, 0));
  // A failed restore changes only the output: the second press is still swallowed and the toggle
  // still reported.
  hid::Current().set_error = -1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Flags(57, kCaps));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[InputDeviceMode][native] Failed to restore Caps Lock state after shortcut.\n");
  EXPECT_EQ(phases_, Phases{kShortcutToggle});
  // The listener records the state it tried to restore: on. A release of Caps Lock to off is
  // the next first press.
  EXPECT_TRUE(Flags(57, 0));

  // This start replaces the listener that is still running. Comparing the whole output also fixes
  // the order of the lines: permission, the failed read, then started.
  hid::Current().get_error = -2;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(StartShortcut(kRapidCaps).ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[InputDeviceMode][native] Accessibility permission granted\n"
            "[InputDeviceMode][native] Failed to read initial Caps Lock state; assuming off.\n"
            "[InputDeviceMode][native] Input-device global shortcut listener started.\n");
  EXPECT_TRUE(Flags(57, 0));  // assumed off: no change
}

TEST_F(KeyboardListeners, StartFailuresAndWhatTheyLeaveRunning) {
  ASSERT_TRUE(StartShortcut(kRapidCaps).ok);
  // Kept to show later that refused starts left this same tap in place rather than making a new
  // one.
  const auto tap = taps::OnlyTap();
  apple::sim::ax::Current().trusted = false;
  OperationResult result = StartShortcut(kShiftCaps);
  EXPECT_EQ(result.message, "Accessibility permission is not granted.");
  result = input_device_start_global_shortcut_listener(kShiftCaps, nullptr);
  EXPECT_EQ(result.message, "Accessibility permission is not granted.");  // the gate first
  apple::sim::ax::Current().trusted = true;
  result = input_device_start_global_shortcut_listener(kShiftCaps, nullptr);
  EXPECT_EQ(result.message, "Input-device global shortcut callback is missing.");
  EXPECT_EQ(taps::OnlyTap(), tap);  // still running, in its mode
  // Two quick presses tell the modes apart: under kShiftCaps, Caps Lock without Shift would pass
  // both times, so swallowing the second shows that kRapidCaps is still in force.
  EXPECT_TRUE(Flags(57, kCaps));
  EXPECT_FALSE(Flags(57, 0));
  EXPECT_EQ(phases_, Phases{kShortcutToggle});

  // Unlike a refused start, a failure at this stage leaves nothing running: the earlier listener
  // is gone, and so is the tap made for the new one.
  taps::Current().source_creation_fails = true;
  EXPECT_EQ(StartShortcut(kRapidCaps).message,
            "Failed to create input-device global shortcut run loop source.");
  EXPECT_TRUE(taps::Current().taps.empty());
  // Source creation is still set to fail, yet the message names the tap, so the tap is made first.
  taps::Current().tap_creation_fails = true;
  EXPECT_EQ(StartShortcut(kRapidCaps).message,
            "Failed to create input-device global shortcut event tap.");
  EXPECT_TRUE(taps::Current().taps.empty());

  EXPECT_EQ(input_device_start_enter_stop_listener([] {}).message,
            "Keyboard observation is unavailable for Talmira Enter-to-stop.");
  taps::Current().tap_creation_fails = false;
  EXPECT_EQ(input_device_start_enter_stop_listener([] {}).message,
            "Failed to create Talmira Enter run loop source.");
  EXPECT_TRUE(taps::Current().taps.empty());
  // Sources still fail here, so this message shows that the callback is checked before anything is
  // created.
  EXPECT_EQ(input_device_start_enter_stop_listener(nullptr).message,
            "Talmira Enter callback is missing.");
}

TEST_F(KeyboardListeners, StopClearsTheStopPhaseAndATimedOutTapIsReEnabled) {
  EXPECT_TRUE(input_device_stop_global_shortcut_listener().ok);  // nothing running
  ASSERT_TRUE(StartShortcut(kDoubleCapsStartSingleCapsStop).ok);
  EXPECT_TRUE(input_device_set_global_shortcut_stop_phase_enabled(true).ok);
  // Stands for the system switching off a tap that answered too slowly. The listener has to turn
  // it on again itself and keep its stop phase, so the next single press reports stop.
  taps::DisableByTimeout(taps::OnlyTap());
  EXPECT_TRUE(apple::cg::TapIsEnabled(taps::OnlyTap()));
  EXPECT_FALSE(Flags(57, kCaps));
  EXPECT_EQ(phases_, Phases{kShortcutStop});

  EXPECT_TRUE(input_device_stop_global_shortcut_listener().ok);
  EXPECT_TRUE(taps::Current().taps.empty());
  EXPECT_TRUE(taps::Current().on_main_run_loop.empty());
  ASSERT_TRUE(StartShortcut(kDoubleCapsStartSingleCapsStop).ok);
  // Had the stop phase survived the stop, this press would have been swallowed and reported as
  // kShortcutStop.
  EXPECT_TRUE(Flags(57, kCaps));  // one press is a first press again
}

// This listener only observes: even the Return that fires the callback passes on to applications,
// unlike a completed shortcut.
TEST_F(KeyboardListeners, EnterStopFiresOnceOnAPlainReturnFromTheKeyboard) {
  int fired = 0;
  ASSERT_TRUE(input_device_start_enter_stop_listener([&] { ++fired; }).ok);
  struct Row {
    const char* name;
    TapEvent event;
  };
  // Each row differs from a plain Return in one field, so a failure points to the one condition
  // that was not applied.
  const std::vector<Row> ignored = {
      {"Shift+Return", {36, kLShift, 0, 0, 0}},    {"Command+Return", {36, 0x100000, 0, 0, 0}},
      {"auto-repeat", {36, 0, 1, 0, 0}},           {"posted by a program", {36, 0, 0, 4242, 0}},
      {"posted with user data", {36, 0, 0, 0, 7}}, {"another key", {0, 0, 0, 0, 0}},
  };
  for (const Row& row : ignored) {
    EXPECT_TRUE(taps::Inject(EventType::kKeyDown, row.event)) << row.name;
    EXPECT_EQ(fired, 0) << row.name;
  }
  // Caps Lock and the 0x100 bit do not count as modifiers here, while Shift and Command in the
  // rows above do.
  EXPECT_TRUE(taps::Inject(EventType::kKeyDown, {76, kCaps | 0x100, 0, 0, 0}));  // keypad Enter
  EXPECT_EQ(fired, 1);
  // The listener fires once per start, so a second Return leaves the count at 1.
  EXPECT_TRUE(taps::Inject(EventType::kKeyDown, {36, 0, 0, 0, 0}));
  EXPECT_EQ(fired, 1);

  taps::DisableByTimeout(taps::OnlyTap());
  EXPECT_TRUE(apple::cg::TapIsEnabled(taps::OnlyTap()));

  // Started again it is armed again; a callback may stop the listener.
  ASSERT_TRUE(input_device_start_enter_stop_listener([&] {
                ++fired;
                (void)input_device_stop_enter_stop_listener();
              }).ok);
  // The event still passes although its tap is removed during the callback, and the tap is gone
  // before TearDown runs.
  EXPECT_TRUE(taps::Inject(EventType::kKeyDown, {36, 0, 0, 0, 0}));
  EXPECT_EQ(fired, 2);
  EXPECT_TRUE(taps::Current().taps.empty());
}

}  // namespace
}  // namespace orlix
