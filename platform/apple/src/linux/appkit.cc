// No AppKit windows on Linux: no view of this process is ever found, so the window glass stops
// at its handle check; there is no drag pasteboard either. The main thread is the process's
// first thread.
#include "apple/appkit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "apple/drag_pasteboard.h"

namespace apple::appkit {

bool IsViewOfOwnWindows(View) { return false; }
bool ViewHasWindow(View) { return false; }
Rect ViewBounds(View) { return {}; }
bool ViewIsFlipped(View) { return false; }
GlassView AssociatedGlass(View) { return 0; }
void SetAssociatedGlass(View, GlassView) {}
GlassView CreateGlassView(const Rect&) { return 0; }
void AddSubviewAtBottom(View, GlassView) {}
void RemoveFromSuperview(GlassView) {}
GlassStyle GetGlassStyle(GlassView) { return GlassStyle::kRegular; }
void SetGlassStyle(GlassView, GlassStyle) {}
std::optional<Rgba> GetGlassTint(GlassView) { return std::nullopt; }
void SetGlassTint(GlassView, const std::optional<Rgba>&) {}
void SetGlassFrame(GlassView, const Rect&) {}
void SetGlassCornerRadius(GlassView, double) {}
void SetGlassAppearance(GlassView, Appearance) {}
bool ReduceTransparencyEnabled() { return false; }
bool IncreaseContrastEnabled() { return false; }
bool SystemVersionAtLeast(int, int, int) { return false; }  // not macOS at all

bool IsMainThread() { return syscall(SYS_gettid) == getpid(); }

std::int64_t DragPasteboardChangeCount() { return 0; }
std::optional<std::string> DragPasteboardFileUrl() { return std::nullopt; }
std::optional<std::string> DragPasteboardString(std::string_view) { return std::nullopt; }
std::optional<std::string> DragPasteboardData(std::string_view) { return std::nullopt; }

}  // namespace apple::appkit
