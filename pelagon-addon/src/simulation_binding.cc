/*
 * Lets JavaScript tests set up, drive and inspect the simulated platform. `simulate` resets the
 * simulated parts and applies a configuration, so it belongs before the other calls, whose effects
 * it would wipe. Those calls change the shared simulated state, such as the focused element,
 * network path, views or drag pasteboard, or read back what the addon did to it. Options are
 * mostly read leniently, with defaults for absent fields, and the functions are placed on the same
 * exports object as the addon's own.
 */
#include "simulation_binding.h"

#include <cstring>
#include <string>

#include "apple/sim/accessibility.h"
#include "apple/sim/appkit.h"
#include "apple/sim/event_taps.h"
#include "apple/sim/hid.h"
#include "apple/sim/keyboard.h"
#include "apple/sim/network.h"
#include "apple/xkb_key_layout.h"

namespace pelagon {
namespace {

namespace ax = apple::sim::ax;
namespace appkit = apple::sim::appkit;

// A missing key and a value of another type both give the fallback: the string "5" reads as 0, not
// 5.
double Num(const Napi::Object& o, const char* key, double fallback = 0) {
  return o.Has(key) && o.Get(key).IsNumber() ? o.Get(key).As<Napi::Number>().DoubleValue()
                                             : fallback;
}

// Only real booleans count; 1 or "true" gives the fallback.
bool Flag(const Napi::Object& o, const char* key, bool fallback = false) {
  return o.Has(key) && o.Get(key).IsBoolean() ? o.Get(key).As<Napi::Boolean>().Value() : fallback;
}

// An empty object is a satisfied path that is neither expensive nor constrained. Any status text
// other than "satisfied" becomes unsatisfied, so the other path statuses cannot be produced from
// here.
apple::nw::Path PathOf(const Napi::Object& o) {
  const std::string status =
      o.Has("status") ? o.Get("status").As<Napi::String>().Utf8Value() : "satisfied";
  return {status == "satisfied" ? apple::nw::PathStatus::kSatisfied
                                : apple::nw::PathStatus::kUnsatisfied,
          Flag(o, "expensive"), Flag(o, "constrained")};
}

// simulate({trusted, promptGrants, layout, capsLock, network, networkAnswers}): a fresh
// platform; `layout` names an XKB Mac layout ("us", "de", "fr").
Napi::Value Simulate(const Napi::CallbackInfo& info) {
  // Called without an object, this configures a trusted process, the "us" layout, caps lock off
  // and a network that answers.
  const Napi::Object config = info.Length() > 0 && info[0].IsObject()
                                  ? info[0].As<Napi::Object>()
                                  : Napi::Object::New(info.Env());
  ax::Reset();
  ax::Current().trusted = Flag(config, "trusted", true);
  ax::Current().prompt_grants = Flag(config, "promptGrants");
  apple::sim::keyboard::Reset();
  const std::string layout =
      config.Has("layout") ? config.Get("layout").As<Napi::String>().Utf8Value() : "us";
  const auto current = apple::tis::MakeXkbKeyLayout(layout, "mac");
  const auto us = apple::tis::MakeXkbKeyLayout("us", "mac");
  // The ASCII-capable source is the US layout whatever `layout` says: with "de" the current source
  // is German and this one stays US.
  apple::sim::keyboard::Current().current = apple::tis::InputSource{current};
  apple::sim::keyboard::Current().ascii_capable = apple::tis::InputSource{us};
  apple::sim::taps::Reset();
  apple::sim::hid::Reset();
  apple::sim::hid::Current().caps_lock = Flag(config, "capsLock");
  apple::sim::network::Settings network;
  // Without `network` the path keeps the default of the simulation's own settings.
  if (config.Has("network")) network.path = PathOf(config.Get("network").As<Napi::Object>());
  // False makes a cost snapshot run into its timeout and report unknown.
  network.answers = Flag(config, "networkAnswers", true);
  apple::sim::network::Reset(network);
  appkit::Reset();
  return info.Env().Undefined();
}

// setFocusedInput({role, selectedRect: [x, y, w, h], frame: [x, y, w, h]}), or null for no
// focused element.
Napi::Value SetFocusedInput(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsObject()) {
    // Having no focus is modelled as a failing read of the attribute. A call without arguments or
    // with a non-object ends here as well as null.
    ax::SetAttribute(ax::kSystemWide, "AXFocusedUIElement", ax::Fails(-25212));
    return info.Env().Undefined();
  }
  const Napi::Object o = info[0].As<Napi::Object>();
  // Each call with an object adds a new element and moves the focus to it; an earlier element is
  // not reused, so its attributes do not carry over.
  const auto element = ax::AddElement();
  ax::SetAttribute(ax::kSystemWide, "AXFocusedUIElement", ax::IsElement(element));
  ax::SetAttribute(element, "AXRole",
                   ax::Is(apple::ax::Value::String(o.Get("role").As<Napi::String>().Utf8Value())));
  // Copies four numbers in the order x, y, width, height; the array must hold all of them.
  auto rect = [&](const char* key, double out[4]) {
    const Napi::Array a = o.Get(key).As<Napi::Array>();
    for (int i = 0; i < 4; ++i) out[i] = a.Get(i).As<Napi::Number>().DoubleValue();
  };
  double r[4];
  if (o.Has("selectedRect")) {
    rect("selectedRect", r);
    // The two attributes are set as a pair: an empty range at 0 as the selection, and the
    // rectangle as the bounds reported for a range. Without `selectedRect` neither is set here.
    ax::SetAttribute(element, "AXSelectedTextRange", ax::Is(apple::ax::Value::Range(0, 0)));
    ax::SetParameterized(element, "AXBoundsForRange",
                         ax::Is(apple::ax::Value::Rect(r[0], r[1], r[2], r[3])));
  }
  if (o.Has("frame")) {
    rect("frame", r);
    // The frame is split over two attributes: [10, 20, 300, 40] gives the position (10, 20) and
    // the size (300, 40).
    ax::SetAttribute(element, "AXPosition", ax::Is(apple::ax::Value::Point(r[0], r[1])));
    ax::SetAttribute(element, "AXSize", ax::Is(apple::ax::Value::Size(r[2], r[3])));
  }
  return info.Env().Undefined();
}

Napi::Value PostedKeyEvents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array list = Napi::Array::New(env);
  uint32_t i = 0;
  // Reading does not clear the list, so a later call returns these events again, followed by newer
  // ones.
  for (const auto& e : apple::sim::keyboard::Current().posted) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("keyCode", e.key_code);
    o.Set("down", e.key_down);
    // A JavaScript number is a double, which holds integers exactly up to 2^53.
    o.Set("flags", static_cast<double>(e.flags));
    o.Set("text", Napi::String::New(env, e.unicode));
    list.Set(i++, o);
  }
  return list;
}

// injectKeyEvent('keyDown' | 'flagsChanged', {keyCode, flags, autorepeat, sourcePid,
// userData}): true when no tap swallowed it. Runs the taps on this (the main) thread.
Napi::Value InjectKeyEvent(const Napi::CallbackInfo& info) {
  const std::string type = info[0].As<Napi::String>().Utf8Value();
  const Napi::Object o = info[1].As<Napi::Object>();
  // Fields left out become 0. `autorepeat` is read as a number, so it has to be passed as 1; true
  // would count as 0.
  const apple::cg::TapEvent event{static_cast<std::uint16_t>(Num(o, "keyCode")),
                                  static_cast<std::uint64_t>(Num(o, "flags")),
                                  static_cast<std::int64_t>(Num(o, "autorepeat")),
                                  static_cast<std::int64_t>(Num(o, "sourcePid")),
                                  static_cast<std::int64_t>(Num(o, "userData"))};
  // Any type other than "keyDown" is injected as a flags change, "keyUp" included.
  return Napi::Boolean::New(
      info.Env(), apple::sim::taps::Inject(type == "keyDown" ? apple::cg::EventType::kKeyDown
                                                             : apple::cg::EventType::kFlagsChanged,
                                           event));
}

// liveTaps(): how many event taps exist (listeners of any environment).
Napi::Value LiveTaps(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), apple::sim::taps::LiveTaps());
}

Napi::Value AdvanceClock(const Napi::CallbackInfo& info) {
  // The argument is scaled by a million before the fraction is cut off: 1.5 advances the clock by
  // 1,500,000.
  apple::sim::hid::AdvanceClock(
      static_cast<std::uint64_t>(info[0].As<Napi::Number>().DoubleValue() * 1e6));
  return info.Env().Undefined();
}

Napi::Value SetNetworkPath(const Napi::CallbackInfo& info) {
  // Replaces the whole path: {expensive: true} after {constrained: true} leaves a path that is
  // expensive but no longer constrained.
  apple::sim::network::SetPath(PathOf(info[0].As<Napi::Object>()));
  return info.Env().Undefined();
}

// makeView({x, y, width, height, flipped, window, subviews}): the 8-byte handle of a new view.
Napi::Value MakeView(const Napi::CallbackInfo& info) {
  const Napi::Object o = info[0].As<Napi::Object>();
  // With just a width and height given, the view sits at the origin, is not flipped, has a window
  // and is created with a subview count of 1.
  const auto view = appkit::AddView({Num(o, "x"), Num(o, "y"), Num(o, "width"), Num(o, "height")},
                                    Flag(o, "flipped"), Flag(o, "window", true),
                                    static_cast<int>(Num(o, "subviews", 1)));
  auto buffer = Napi::Buffer<std::uint8_t>::New(info.Env(), sizeof view);
  // The buffer holds the raw bytes of the view value, the form in which SetWindowGlass copies it
  // back out.
  std::memcpy(buffer.Data(), &view, sizeof view);
  return buffer;
}

// viewGlass(handle): null, or the glass view's state and its place among the subviews.
Napi::Value ViewGlass(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  apple::appkit::View view = 0;
  std::memcpy(&view, info[0].As<Napi::Buffer<std::uint8_t>>().Data(), sizeof view);
  const auto& state = appkit::Current().views.at(view);
  // Zero means that no glass is associated, either because none was made or because it was
  // removed.
  if (state.associated == 0) return env.Null();
  const auto& glass = appkit::Current().glass.at(state.associated);
  Napi::Object o = Napi::Object::New(env);
  Napi::Object frame = Napi::Object::New(env);
  frame.Set("x", glass.frame.x);
  frame.Set("y", glass.frame.y);
  frame.Set("width", glass.frame.width);
  frame.Set("height", glass.frame.height);
  o.Set("frame", frame);
  o.Set("style", glass.style == apple::appkit::GlassStyle::kClear ? "clear" : "regular");
  if (glass.tint) {
    Napi::Array tint = Napi::Array::New(env, 4);
    tint.Set(0u, glass.tint->red);
    tint.Set(1u, glass.tint->green);
    tint.Set(2u, glass.tint->blue);
    tint.Set(3u, glass.tint->alpha);
    o.Set("tint", tint);
  } else {
    o.Set("tint", env.Null());
  }
  o.Set("tintSets", glass.tint_sets);
  o.Set("cornerRadius", glass.corner_radius);
  o.Set("appearance", glass.appearance == apple::appkit::Appearance::kDark ? "dark" : "light");
  // Stays -1 when the associated glass is not among the subviews, which tells a mere association
  // from a view that was really inserted.
  int index = -1;
  for (std::size_t i = 0; i < state.subviews.size(); ++i) {
    if (state.subviews[i] == state.associated) index = static_cast<int>(i);
  }
  o.Set("index", index);
  o.Set("subviewCount", static_cast<double>(state.subviews.size()));
  // Counts the glass of all simulated views, not just this one, so a test can see whether repeated
  // calls reuse a glass view or pile up new ones.
  o.Set("glassViews", static_cast<double>(appkit::Current().glass.size()));
  return o;
}

// setDisplay({reduceTransparency, increaseContrast, osVersion: [major, minor, patch]}).
Napi::Value SetDisplay(const Napi::CallbackInfo& info) {
  const Napi::Object o = info[0].As<Napi::Object>();
  auto& state = appkit::Current();
  // Both switches are overwritten on each call, so leaving one out turns it off. The system
  // version, by contrast, stays as it was unless given.
  state.reduce_transparency = Flag(o, "reduceTransparency");
  state.increase_contrast = Flag(o, "increaseContrast");
  if (o.Has("osVersion")) {
    const Napi::Array v = o.Get("osVersion").As<Napi::Array>();
    state.os_major = v.Get(0u).As<Napi::Number>().Int32Value();
    state.os_minor = v.Get(1u).As<Napi::Number>().Int32Value();
    state.os_patch = v.Get(2u).As<Napi::Number>().Int32Value();
  }
  return info.Env().Undefined();
}

// setDragPasteboard({fileUrl, strings: {type: text}, data: {type: Buffer}, readDelayMs,
// bumpAtRead}): a new drag; answers its change count.
Napi::Value SetDragPasteboard(const Napi::CallbackInfo& info) {
  const Napi::Object o = info[0].As<Napi::Object>();
  appkit::Pasteboard pasteboard;
  if (o.Has("fileUrl") && o.Get("fileUrl").IsString()) {
    pasteboard.file_url = o.Get("fileUrl").As<Napi::String>().Utf8Value();
  }
  // Both maps go through the same loop. The value's type, not the map it is in, decides how it is
  // read: a Buffer is copied byte for byte, anything else is taken as a string and stored as
  // UTF-8.
  for (const char* key : {"strings", "data"}) {
    if (!o.Has(key)) continue;
    const Napi::Object map = o.Get(key).As<Napi::Object>();
    const Napi::Array names = map.GetPropertyNames();
    for (uint32_t i = 0; i < names.Length(); ++i) {
      const std::string name = names.Get(i).As<Napi::String>().Utf8Value();
      const Napi::Value value = map.Get(name);
      std::string bytes;
      if (value.IsBuffer()) {
        auto buffer = value.As<Napi::Buffer<char>>();
        // The explicit length keeps zero bytes inside the data.
        bytes.assign(buffer.Data(), buffer.Length());
      } else {
        bytes = value.As<Napi::String>().Utf8Value();
      }
      (std::string(key) == "strings" ? pasteboard.strings : pasteboard.data)[name] = bytes;
    }
  }
  pasteboard.read_delay_ms = static_cast<int>(Num(o, "readDelayMs"));
  pasteboard.bump_change_count_at_data_read = static_cast<int>(Num(o, "bumpAtRead"));
  appkit::SetPasteboard(std::move(pasteboard));
  // Read after the new pasteboard is in place, so the count belongs to this drag.
  return Napi::Number::New(info.Env(),
                           static_cast<double>(appkit::PasteboardSnapshot().change_count));
}

}  // namespace

void AddSimulationControls(Napi::Env env, Napi::Object exports) {
  const std::pair<const char*, Napi::Function::Callback> functions[] = {
      {"simulate", Simulate},
      {"setFocusedInput", SetFocusedInput},
      {"postedKeyEvents", PostedKeyEvents},
      {"injectKeyEvent", InjectKeyEvent},
      {"liveTaps", LiveTaps},
      {"advanceClock", AdvanceClock},
      {"setNetworkPath", SetNetworkPath},
      {"makeView", MakeView},
      {"viewGlass", ViewGlass},
      {"setDisplay", SetDisplay},
      {"setDragPasteboard", SetDragPasteboard},
  };
  for (const auto& [name, function] : functions) {
    // The name is passed twice: as the property's key and as the function's own name. An export
    // that already had this key would be replaced.
    exports.Set(name, Napi::Function::New(env, function, name));
  }
}

}  // namespace pelagon
