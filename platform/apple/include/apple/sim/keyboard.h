#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/quartz_events.h"
#include "apple/text_input_sources.h"

// The simulated keyboard behind apple_sim: the two layouts the Text Input Sources report
// (tables, or real XKB layouts from apple/xkb_key_layout.h), keyboard events that can fail at
// the Nth creation, a recorder of what was posted, and the run-loop turns asked for. One
// process-wide instance; not thread-safe.
namespace apple::sim::keyboard {

// What one key gives under one modifier state.
struct Translation {
  int status = apple::tis::kNoError;
  std::u16string units;
  std::uint32_t dead_key_state = 0;
};

// A layout as a table of (key code, modifier state) -> translation; keys not in the table
// translate to nothing.
class TableLayout final : public apple::tis::KeyLayout {
 public:
  TableLayout& Set(std::uint16_t key_code, std::uint32_t modifier_state, Translation translation);
  TableLayout& Set(std::uint16_t key_code, std::uint32_t modifier_state, std::u16string units);

  int Translate(std::uint16_t key_code, std::uint16_t action, std::uint32_t modifier_state,
                std::uint32_t keyboard_type, std::uint32_t options, std::uint32_t* dead_key_state,
                std::span<char16_t> out, std::size_t* length) const override;

 private:
  std::map<std::pair<std::uint16_t, std::uint32_t>, Translation> table_;
};

struct Keyboard {
  std::optional<apple::tis::InputSource> current;
  std::optional<apple::tis::InputSource> ascii_capable;
  std::uint32_t keyboard_type = 40;
  bool event_source_fails = false;
  int fail_event_creation_at = 0;  // the Nth keyboard event made fails (1-based); 0: none
  int events_created = 0;
  std::vector<apple::cg::KeyEvent> posted;
  std::vector<double> run_loop_turns;  // seconds of each run-loop turn asked for
};

Keyboard& Current();

// No layouts, nothing posted, nothing failing.
void Reset();

}  // namespace apple::sim::keyboard
