#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "preprocess/lang.h"

// Clock times ("10:30", "7.15pm", "14h30") read the way each language says them.
namespace talvo::preprocess::rewrite::times {

struct Parsed {
  std::string_view hour;     // one or two digits, a leading '0' of two dropped ("09" -> "9")
  std::string_view minutes;  // two to four digits
  char separator;
  std::string_view rest;  // what follows the minutes
};

// An hour of one or two digits, one of `separators`, then at least two digits of minutes.
std::optional<Parsed> parse(std::string_view word, std::string_view separators);

// English "10-30", "7 AM"; French "14h30"; German "14 Uhr 30". Spanish and Portuguese decline.
std::optional<std::string> times(std::string_view word, Lang lang);

}  // namespace talvo::preprocess::rewrite::times
