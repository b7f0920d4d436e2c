#pragma once

#include <optional>
#include <string>
#include <string_view>

// Uniform type identifiers: which types are images, their preferred MIME type and extension.
namespace apple::uttype {

struct Type {
  std::string identifier;
  bool conforms_to_image = false;
  std::string preferred_mime_type;
  std::string preferred_extension;
};

// The type of `identifier`, or nullopt for one the system does not know.
std::optional<Type> TypeWithIdentifier(std::string_view identifier);

}  // namespace apple::uttype
