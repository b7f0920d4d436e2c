#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apple/appkit.h"

// The simulated AppKit behind apple_sim: a registry of views tests create (bounds, flipped,
// window), the glass views the system code makes with everything set on them, the display
// settings, the system version and the drag pasteboard. Views and glass are touched from the
// main thread only; the pasteboard is safe from any thread.
namespace apple::sim::appkit {

using apple::appkit::GlassView;
using apple::appkit::View;

struct ViewState {
  apple::appkit::Rect bounds;
  bool flipped = false;
  bool has_window = true;
  std::vector<std::uint64_t> subviews;  // bottom first; glass views and content placeholders
  GlassView associated = 0;
};

struct GlassState {
  apple::appkit::Rect frame;
  apple::appkit::GlassStyle style = apple::appkit::GlassStyle::kRegular;
  std::optional<apple::appkit::Rgba> tint;
  int tint_sets = 0;
  double corner_radius = 0;
  std::optional<apple::appkit::Appearance> appearance;
  View superview = 0;
};

struct AppKit {
  std::map<View, ViewState> views;
  std::map<GlassView, GlassState> glass;  // live glass views
  bool reduce_transparency = false;
  bool increase_contrast = false;
  int os_major = 26, os_minor = 0, os_patch = 0;
  int glass_created = 0;
};

AppKit& Current();
void Reset();

// A view of a window of this process with `content_subviews` subviews of its own; its address.
View AddView(const apple::appkit::Rect& bounds, bool flipped, bool has_window,
             int content_subviews);

struct Pasteboard {
  std::int64_t change_count = 1;
  std::optional<std::string> file_url;
  std::map<std::string, std::string> strings;
  std::map<std::string, std::string> data;
  int bump_change_count_at_data_read = 0;  // the Nth data read bumps the change count; 0: none
  int read_delay_ms = 0;                   // each data read takes this long
  int data_reads = 0;
};

// Replaces the drag pasteboard (its change count goes on from the old one's, plus one).
void SetPasteboard(Pasteboard pasteboard);
Pasteboard PasteboardSnapshot();

}  // namespace apple::sim::appkit
