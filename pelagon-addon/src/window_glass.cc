/*
 * Places a glass view at the bottom of a native view's subviews and keeps it up to date, with at
 * most one associated glass per view. The call checks its arguments' shape, then the view, then
 * the display settings and system version, and only then reads the options, so faulty options go
 * unreported when an earlier step has already returned. Malformed input throws; true means that
 * the glass is in place, and false that this call did not apply it. False does not imply removal:
 * on an older system, or for an unknown view, nothing is touched.
 */
#include "window_glass.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "addon_support/method_body.h"
#include "apple/appkit.h"

namespace {

namespace appkit = apple::appkit;

using addon_support::ThrowTypeError;

double FiniteNumber(Napi::Env env, const Napi::Object& object, const char* key,
                    const char* message) {
  const Napi::Value value = object.Get(key);
  if (!value.IsNumber()) ThrowTypeError(env, message);
  const double number = value.As<Napi::Number>().DoubleValue();
  // NaN and the infinities are numbers to JavaScript, so the type check above lets them through.
  if (!std::isfinite(number)) ThrowTypeError(env, message);
  return number;
}

std::string OneOf(Napi::Env env, const Napi::Object& object, const char* key, const char* first,
                  const char* second, const char* message) {
  const Napi::Value value = object.Get(key);
  if (!value.IsString()) ThrowTypeError(env, message);
  std::string text = value.As<Napi::String>().Utf8Value();
  // The match is exact and case-sensitive. The callers rely on this, as they compare against one
  // of the two words and take anything else as the other.
  if (text != first && text != second) ThrowTypeError(env, message);
  return text;
}

std::optional<appkit::Rgba> Tint(Napi::Env env, const Napi::Object& options) {
  const Napi::Value value = options.Get("tintColor");
  if (value.IsNull() || value.IsUndefined()) return std::nullopt;
  // Arrays are objects in JavaScript and need their own check.
  if (!value.IsObject() || value.IsArray()) {
    ThrowTypeError(env, "Glass tintColor must be an RGBA object or null");
  }
  const Napi::Object tint = value.As<Napi::Object>();
  constexpr const char* kChannelError = "Glass tintColor channels must be finite numbers in [0, 1]";
  appkit::Rgba rgba;
  double* channels[] = {&rgba.red, &rgba.green, &rgba.blue, &rgba.alpha};
  const char* names[] = {"red", "green", "blue", "alpha"};
  for (int i = 0; i < 4; ++i) {
    *channels[i] = FiniteNumber(env, tint, names[i], kChannelError);
    // Both ends are allowed. NaN would pass these comparisons, but FiniteNumber has already
    // refused it.
    if (*channels[i] < 0 || *channels[i] > 1) ThrowTypeError(env, kChannelError);
  }
  return rgba;
}

void RemoveGlass(appkit::View view) {
  if (const appkit::GlassView glass = appkit::AssociatedGlass(view)) {
    appkit::RemoveFromSuperview(glass);
  }
  // Clearing the association makes the next successful call create a new glass view instead of
  // updating the removed one.
  appkit::SetAssociatedGlass(view, 0);
}

}  // namespace

Napi::Value SetWindowGlass(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsBuffer() || !(info[1].IsNull() || info[1].IsObject())) {
    ThrowTypeError(env, "Expected a native window handle and glass options or null");
  }
  const auto handle = info[0].As<Napi::Buffer<std::uint8_t>>();
  // Must come before the copy below, which reads exactly this many bytes.
  if (handle.Length() != sizeof(appkit::View))
    ThrowTypeError(env, "Invalid native window handle size");
  if (!appkit::IsMainThread()) {
    throw Napi::Error::New(env, "Window glass must be called on the AppKit main thread");
  }

  // The handle is only an address: it is looked up among this process's own views and never
  // dereferenced, so a stale or forged handle changes nothing.
  appkit::View view = 0;
  std::memcpy(&view, handle.Data(), sizeof view);
  if (view == 0 || !appkit::IsViewOfOwnWindows(view) || !appkit::ViewHasWindow(view)) {
    return Napi::Boolean::New(env, false);
  }

  // Decided before the options are read and before the version check, so removal depends on
  // neither.
  if (info[1].IsNull() || appkit::ReduceTransparencyEnabled() ||
      appkit::IncreaseContrastEnabled()) {
    RemoveGlass(view);
    return Napi::Boolean::New(env, false);
  }
  if (!appkit::SystemVersionAtLeast(26, 0, 0)) return Napi::Boolean::New(env, false);

  const Napi::Object options = info[1].As<Napi::Object>();
  constexpr const char* kBoundsError = "Glass bounds must be finite numbers";
  const double x = FiniteNumber(env, options, "x", kBoundsError);
  const double y = FiniteNumber(env, options, "y", kBoundsError);
  const double width = FiniteNumber(env, options, "width", kBoundsError);
  const double height = FiniteNumber(env, options, "height", kBoundsError);
  const std::string appearance =
      OneOf(env, options, "appearance", "dark", "light", "Glass appearance must be dark or light");
  const std::string style =
      OneOf(env, options, "style", "regular", "clear", "Glass style must be regular or clear");
  const std::optional<appkit::Rgba> tint = Tint(env, options);
  // Reading the options ran the host's code (getters, a Proxy's traps), which may have closed
  // the window and freed the view: it is looked up again before it is used.
  if (!appkit::IsViewOfOwnWindows(view) || !appkit::ViewHasWindow(view)) {
    return Napi::Boolean::New(env, false);
  }

  const appkit::Rect bounds = appkit::ViewBounds(view);
  // The far edges have one unit of slack: in bounds 800 wide, x 700 with width 101 is accepted and
  // width 102 is not. A rectangle that does not fit also removes glass set earlier.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > bounds.width + 1 ||
      y + height > bounds.height + 1) {
    RemoveGlass(view);
    return Napi::Boolean::New(env, false);
  }
  // The options measure y from the top, while an unflipped view counts from the bottom. With
  // bounds 600 high starting at 0, y 10 and height 40 give 600 - 10 - 40 = 550.
  const appkit::Rect frame{
      bounds.x + x,
      appkit::ViewIsFlipped(view) ? bounds.y + y : bounds.y + (bounds.height - y - height), width,
      height};

  appkit::GlassView glass = appkit::AssociatedGlass(view);
  // Later calls reuse the associated view, so repeated updates do not stack glass.
  if (glass == 0) {
    glass = appkit::CreateGlassView(frame);
    appkit::AddSubviewAtBottom(view, glass);
    appkit::SetAssociatedGlass(view, glass);
  }
  const appkit::GlassStyle wanted =
      style == "clear" ? appkit::GlassStyle::kClear : appkit::GlassStyle::kRegular;
  if (appkit::GetGlassStyle(glass) != wanted) appkit::SetGlassStyle(glass, wanted);
  // A tint equal to the present one is not set again; an absent tint is passed on each time, which
  // clears an earlier one.
  if (!tint || appkit::GetGlassTint(glass) != tint) appkit::SetGlassTint(glass, tint);
  appkit::SetGlassFrame(glass, frame);
  // Half the height rounds the short ends fully when the glass is at least as wide as it is high:
  // height 40 gives radius 20.
  appkit::SetGlassCornerRadius(glass, height / 2);
  appkit::SetGlassAppearance(
      glass, appearance == "dark" ? appkit::Appearance::kDark : appkit::Appearance::kLight);
  return Napi::Boolean::New(env, true);
}
