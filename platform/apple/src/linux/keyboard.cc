// Keyboard layouts from the system's XKB configuration; event posting has no session tap here.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "apple/quartz_events.h"
#include "apple/run_loop.h"
#include "apple/text_input_sources.h"
#include "apple/xkb_key_layout.h"

namespace apple::tis {

// The layout XKB's own defaults name (XKB_DEFAULT_LAYOUT and XKB_DEFAULT_VARIANT, else "us").
std::optional<InputSource> CopyCurrentKeyboardLayoutInputSource() {
  static const std::shared_ptr<const KeyLayout> layout = [] {
    const char* name = std::getenv("XKB_DEFAULT_LAYOUT");
    const char* variant = std::getenv("XKB_DEFAULT_VARIANT");
    return MakeXkbKeyLayout(name ? name : "us", variant ? variant : "");
  }();
  if (!layout) return std::nullopt;
  return InputSource{layout};
}

std::optional<InputSource> CopyCurrentAsciiCapableKeyboardLayoutInputSource() {
  static const std::shared_ptr<const KeyLayout> layout = MakeXkbKeyLayout("us", "");
  if (!layout) return std::nullopt;
  return InputSource{layout};
}

// An ANSI keyboard.
std::uint32_t GetKeyboardType() { return 40; }

}  // namespace apple::tis

namespace apple::cg {

std::unique_ptr<EventSource> CreateEventSource(EventSourceState state) {
  return std::make_unique<EventSource>(EventSource{state});
}

std::unique_ptr<KeyEvent> CreateKeyboardEvent(const EventSource* source, std::uint16_t key_code,
                                              bool key_down) {
  return std::make_unique<KeyEvent>(KeyEvent{key_code, key_down, 0, {}, source != nullptr});
}

// No session event tap to post to: the event is dropped. (The system code never gets here on
// Linux, whose process is never trusted for Accessibility.)
void PostToSessionTap(const KeyEvent&) {}

}  // namespace apple::cg

namespace apple::cf {

void RunCurrentRunLoopInDefaultMode(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace apple::cf
