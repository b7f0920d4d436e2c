/*
 * Keeps views, glass views and a drag pasteboard in memory and implements the apple::appkit calls
 * on them. The views and glass sit in one state without a lock, while the pasteboard has its own
 * mutex because dispatch threads read it. A view's state names its associated glass and lists its
 * subviews; a glass names its superview. Detaching a glass from either ends in DropIfUnheld, which
 * erases it once neither link is left. Calls on an unknown address do nothing or return a neutral
 * value.
 */
#include "apple/sim/appkit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>

#include "apple/drag_pasteboard.h"
#include "common/dispatch_pool.h"

namespace apple::sim::appkit {
namespace {

// Read by jobs on dispatch threads, which may still run while the process exits: never
// destroyed.
std::mutex& pasteboard_mutex = *new std::mutex;
// Takes no lock itself: callers hold pasteboard_mutex for as long as they use the reference.
Pasteboard& CurrentPasteboard() {
  static Pasteboard& pasteboard = *new Pasteboard;
  return pasteboard;
}

// Addresses that look like a heap's, distinct for views, glass and placeholders.
std::uint64_t next_address = 0x7f3a00001000;
// Adds before returning, so the first address is 0x7f3a00001100. The counter only grows, even
// across Reset, so an address from before a Reset doesn't match a later object.
std::uint64_t NewAddress() { return next_address += 0x100; }

}  // namespace

AppKit& Current() {
  static AppKit state;
  return state;
}

// The pasteboard and the address counter are separate from this state and keep their values.
void Reset() { Current() = AppKit{}; }

View AddView(const apple::appkit::Rect& bounds, bool flipped, bool has_window,
             int content_subviews) {
  const View view = NewAddress();
  ViewState state{bounds, flipped, has_window, {}, 0};
  // Content subviews get an address but no ViewState of their own, so FindView doesn't know them.
  for (int i = 0; i < content_subviews; ++i) state.subviews.push_back(NewAddress());
  Current().views[view] = std::move(state);
  return view;
}

void SetPasteboard(Pasteboard pasteboard) {
  std::lock_guard lock(pasteboard_mutex);
  // The caller's count is overwritten with the next one, under the same lock as the replacement:
  // after 4 comes 5, whatever was passed in. Readers can thus tell that the content changed.
  pasteboard.change_count = CurrentPasteboard().change_count + 1;
  CurrentPasteboard() = std::move(pasteboard);
}

Pasteboard PasteboardSnapshot() {
  std::lock_guard lock(pasteboard_mutex);
  return CurrentPasteboard();
}

}  // namespace apple::sim::appkit

namespace apple::appkit {
namespace {

// Points into the map, so the result is good only until the views are reset.
sim::appkit::ViewState* FindView(View view) {
  auto& views = sim::appkit::Current().views;
  auto it = views.find(view);
  return it == views.end() ? nullptr : &it->second;
}

sim::appkit::GlassState* FindGlass(GlassView glass) {
  auto& all = sim::appkit::Current().glass;
  auto it = all.find(glass);
  return it == all.end() ? nullptr : &it->second;
}

// A glass view neither associated nor in a superview is gone.
void DropIfUnheld(GlassView glass) {
  auto* state = FindGlass(glass);
  if (state == nullptr || state->superview != 0) return;
  // The association is stored on the view's side only, so finding a holder takes a scan of the
  // views.
  for (const auto& [view, view_state] : sim::appkit::Current().views) {
    if (view_state.associated == glass) return;
  }
  sim::appkit::Current().glass.erase(glass);
}

}  // namespace

bool IsViewOfOwnWindows(View address) { return FindView(address) != nullptr; }
bool ViewHasWindow(View view) { return FindView(view) && FindView(view)->has_window; }
Rect ViewBounds(View view) { return FindView(view) ? FindView(view)->bounds : Rect{}; }
bool ViewIsFlipped(View view) { return FindView(view) && FindView(view)->flipped; }

GlassView AssociatedGlass(View view) { return FindView(view) ? FindView(view)->associated : 0; }

void SetAssociatedGlass(View view, GlassView glass) {
  auto* state = FindView(view);
  if (state == nullptr) return;
  const GlassView old = state->associated;
  state->associated = glass;
  // The new value must be stored first: the scan in DropIfUnheld would otherwise still find the
  // old glass associated and keep it. Setting the same glass again drops nothing.
  if (old != 0 && old != glass) DropIfUnheld(old);
}

GlassView CreateGlassView(const Rect& frame) {
  // Draws on the same counter as NewAddress, so a glass and a view never share an address. The new
  // glass has no holder yet, but it stays until a detach checks for one.
  const GlassView glass = sim::appkit::next_address += 0x100;
  sim::appkit::GlassState state;
  state.frame = frame;
  sim::appkit::Current().glass[glass] = state;
  ++sim::appkit::Current().glass_created;
  return glass;
}

void AddSubviewAtBottom(View view, GlassView glass) {
  auto* state = FindView(view);
  auto* glass_state = FindGlass(glass);
  if (state == nullptr || glass_state == nullptr) return;
  // The front of the list is the bottom of the stack: subviews [a, b] become [glass, a, b].
  state->subviews.insert(state->subviews.begin(), glass);
  glass_state->superview = view;
}

void RemoveFromSuperview(GlassView glass) {
  auto* glass_state = FindGlass(glass);
  if (glass_state == nullptr || glass_state->superview == 0) return;
  if (auto* view = FindView(glass_state->superview)) {
    std::erase(view->subviews, glass);
  }
  // Cleared before the check, since DropIfUnheld keeps a glass that has a superview. After that
  // call glass_state may point to an erased entry and must not be used.
  glass_state->superview = 0;
  DropIfUnheld(glass);
}

GlassStyle GetGlassStyle(GlassView glass) {
  return FindGlass(glass) ? FindGlass(glass)->style : GlassStyle::kRegular;
}
void SetGlassStyle(GlassView glass, GlassStyle style) {
  if (auto* g = FindGlass(glass)) g->style = style;
}
std::optional<Rgba> GetGlassTint(GlassView glass) {
  return FindGlass(glass) ? FindGlass(glass)->tint : std::nullopt;
}
void SetGlassTint(GlassView glass, const std::optional<Rgba>& tint) {
  if (auto* g = FindGlass(glass)) {
    g->tint = tint;
    // Counts each call, also one that sets the tint already in place.
    ++g->tint_sets;
  }
}
void SetGlassFrame(GlassView glass, const Rect& frame) {
  if (auto* g = FindGlass(glass)) g->frame = frame;
}
void SetGlassCornerRadius(GlassView glass, double radius) {
  if (auto* g = FindGlass(glass)) g->corner_radius = radius;
}
void SetGlassAppearance(GlassView glass, Appearance appearance) {
  if (auto* g = FindGlass(glass)) g->appearance = appearance;
}

bool ReduceTransparencyEnabled() { return sim::appkit::Current().reduce_transparency; }
bool IncreaseContrastEnabled() { return sim::appkit::Current().increase_contrast; }

bool SystemVersionAtLeast(int major, int minor, int patch) {
  const auto& s = sim::appkit::Current();
  // Tuples compare from the left, so a later part matters only when the earlier ones are equal:
  // 15.4.1 is at least 15.4.0, but 15.3.9 is not.
  return std::tie(s.os_major, s.os_minor, s.os_patch) >= std::tie(major, minor, patch);
}

std::int64_t DragPasteboardChangeCount() {
  std::lock_guard lock(sim::appkit::pasteboard_mutex);
  return sim::appkit::CurrentPasteboard().change_count;
}

std::optional<std::string> DragPasteboardFileUrl() {
  std::lock_guard lock(sim::appkit::pasteboard_mutex);
  return sim::appkit::CurrentPasteboard().file_url;
}

std::optional<std::string> DragPasteboardString(std::string_view type) {
  std::lock_guard lock(sim::appkit::pasteboard_mutex);
  const auto& strings = sim::appkit::CurrentPasteboard().strings;
  auto it = strings.find(std::string(type));
  if (it == strings.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DragPasteboardData(std::string_view type) {
  int delay_ms;
  {
    std::lock_guard lock(sim::appkit::pasteboard_mutex);
    // The delay is copied out so that the sleep runs without the lock. Others may replace the
    // pasteboard meanwhile, and the lookup below then sees the new content.
    delay_ms = sim::appkit::CurrentPasteboard().read_delay_ms;
  }
  if (delay_ms > 0) dispatch::SleepUnlessExiting(std::chrono::milliseconds(delay_ms));
  std::lock_guard lock(sim::appkit::pasteboard_mutex);
  auto& pasteboard = sim::appkit::CurrentPasteboard();
  // Adds before comparing: with a bump at 2, the second read raises the change count before its
  // data is returned, and later reads leave it alone. A read of an absent type counts too.
  if (++pasteboard.data_reads == pasteboard.bump_change_count_at_data_read) {
    ++pasteboard.change_count;
  }
  auto it = pasteboard.data.find(std::string(type));
  if (it == pasteboard.data.end()) return std::nullopt;
  return it->second;
}

}  // namespace apple::appkit

namespace apple::appkit {

// The simulation runs in a real process: its main thread is the process's first thread.
bool IsMainThread() { return syscall(SYS_gettid) == getpid(); }

}  // namespace apple::appkit
