#pragma once
// The add-on's lines on standard error, and the catch-all of its worker bodies.

#include <exception>
#include <string>

#include "vocarin/asr_engine.h"

namespace vocarin_addon {

// Writes "[Vocarin bindings] <line>" and a newline to standard error, flushed. Any thread.
void LogLine(const std::string& line);

// Runs `body` and turns every exception into code 1, after one line on standard error naming
// `where`: the exception's message, or "Unknown error" for one that is not a std::exception.
template <class Body>
vocarin::Result RunCatching(const char* where, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    LogLine(std::string(where) + " - exception: " + e.what());
    return vocarin::Result(1, e.what());
  } catch (...) {
    LogLine(std::string(where) + " - unknown exception");
    return vocarin::Result(1, "Unknown error");
  }
}

}  // namespace vocarin_addon
