#pragma once

#include <cstdint>
#include <optional>

// AppKit as the window glass needs it: the process's views, the glass effect view, the user's
// accessibility display settings, the system version and the main thread.
namespace apple::appkit {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Rgba {
  double red = 0, green = 0, blue = 0, alpha = 0;  // sRGB
  bool operator==(const Rgba&) const = default;
};

enum class Appearance { kDark, kLight };
enum class GlassStyle : int { kRegular = 0, kClear = 1 };

// A view of this process, named by the address the host's windowing layer hands out.
using View = std::uint64_t;

// Whether `address` is a view in one of this process's windows; nothing else is ever touched.
bool IsViewOfOwnWindows(View address);
bool ViewHasWindow(View view);
Rect ViewBounds(View view);
bool ViewIsFlipped(View view);

// A glass effect view that never takes mouse events and is not an accessibility element; 0 is
// none. It lives while its association or its superview holds it.
using GlassView = std::uint64_t;

GlassView AssociatedGlass(View view);
// Associates `glass` with `view` (0 clears the association, giving the glass view up).
void SetAssociatedGlass(View view, GlassView glass);

GlassView CreateGlassView(const Rect& frame);
// Adds `glass` below every other subview of `view`.
void AddSubviewAtBottom(View view, GlassView glass);
void RemoveFromSuperview(GlassView glass);

GlassStyle GetGlassStyle(GlassView glass);
void SetGlassStyle(GlassView glass, GlassStyle style);
std::optional<Rgba> GetGlassTint(GlassView glass);
void SetGlassTint(GlassView glass, const std::optional<Rgba>& tint);
void SetGlassFrame(GlassView glass, const Rect& frame);
void SetGlassCornerRadius(GlassView glass, double radius);
void SetGlassAppearance(GlassView glass, Appearance appearance);

// The user's display settings.
bool ReduceTransparencyEnabled();
bool IncreaseContrastEnabled();

// Whether the system is at least major.minor.patch.
bool SystemVersionAtLeast(int major, int minor, int patch);

// Whether the caller is the process's main thread.
bool IsMainThread();

}  // namespace apple::appkit
