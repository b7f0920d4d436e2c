#pragma once

#include <optional>
#include <string>
#include <string_view>

// The picture an icon file shows, out of the several sizes it holds.
namespace apple::imaging {

struct IconEntry {
  // The entry's own bytes: an image file of its own (a PNG, say) or data in the container's own
  // encoding.
  std::string_view data;
  // The entry alone in a container of the file's kind, for the container's own decoder; empty
  // where the entry can only be an image file of its own.
  std::string container;
};

// The largest picture of the ICNS file `data`: a 512 or 256 pixel entry (an image file), else
// the largest run-length coded one with its mask. Nullopt unless the file's entries run whole to
// its declared length and one of those is there.
std::optional<IconEntry> IcnsEntry(std::string_view data);

// The entry with the most pixels of the ICO or CUR file `data` (ties: the most bits a pixel,
// then the first). Nullopt unless the directory and every entry it lists lie inside the data.
std::optional<IconEntry> IcoEntry(std::string_view data);

}  // namespace apple::imaging
