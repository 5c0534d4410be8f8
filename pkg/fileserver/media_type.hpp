#pragma once
// Media types as written in Content-Type and in the system's media tables:
// type "/" subtype, then parameters, each ";" name "=" value (RFC 2045).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::fileserver {

struct MediaType {
  std::string type;  // "type/subtype", lower case
  // Parameter names in lower case, kept in ascending order of their names.
  std::map<std::string, std::string, std::less<>> params;
};

// Parses a media type with optional parameters; nothing when the text does not parse.
std::optional<MediaType> parseMediaType(std::string_view text);

// Writes the type and its parameters: "; " name "=" value, values that are not tokens
// as quoted strings.
std::string formatMediaType(const MediaType& media);

}  // namespace ombrix::fileserver
