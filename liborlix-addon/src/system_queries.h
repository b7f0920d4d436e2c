#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apple/iokit_registry.h"
#include "apple/mach_host.h"
#include "apple/sysctl.h"

// Small helpers over the platform layer shared by the survey and the meters.
namespace zemlo_utils::internal {

// A text value of at most `capacity` bytes, taken up to its first NUL and never past the bytes
// the system wrote; nullopt when the read fails (a longer value fails too).
std::optional<std::string> ReadTextByName(std::string_view name, std::size_t capacity);

// Writes "`prefix`: <the error's description>" to standard error, as perror does.
void PrintSystemError(const char* prefix, int error);

// The host port, given back when the holder goes out of scope.
class HostPort {
 public:
  HostPort() : port_(apple::mach::HostSelf()) {}
  ~HostPort() { apple::mach::PortDeallocate(port_); }
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;
  apple::mach::Port get() const { return port_; }

 private:
  apple::mach::Port port_;
};

// A registry reference, released when the holder goes out of scope.
class IoObject {
 public:
  explicit IoObject(apple::iokit::Object object) : object_(object) {}
  ~IoObject() {
    if (object_ != 0) apple::iokit::ObjectRelease(object_);
  }
  IoObject(const IoObject&) = delete;
  IoObject& operator=(const IoObject&) = delete;
  apple::iokit::Object get() const { return object_; }
  explicit operator bool() const { return object_ != 0; }

 private:
  apple::iokit::Object object_;
};

// Reads a fixed-size value by name or numeric id into a zeroed T. On failure answers false
// with the errno in `*error`. A value shorter than T leaves the rest zero.
template <typename T>
bool ReadByName(std::string_view name, T* out, int* error) {
  *out = T{};
  auto n = apple::sysctl::ByName(name, std::as_writable_bytes(std::span(out, 1)));
  if (!n) *error = n.error();
  return n.has_value();
}

template <typename T>
bool ReadByMib(std::span<const int> mib, T* out, int* error) {
  *out = T{};
  auto n = apple::sysctl::ByMib(mib, std::as_writable_bytes(std::span(out, 1)));
  if (!n) *error = n.error();
  return n.has_value();
}

}  // namespace zemlo_utils::internal
