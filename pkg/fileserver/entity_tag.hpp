#pragma once
// Entity tags in conditional headers: W/"opaque" or "opaque" (RFC 9110 section 8.8.3).
// This server never sends a tag, so a tag read from a request never matches; what
// matters is whether a list holds "*".
#include <optional>
#include <string_view>

namespace ombrix::fileserver {

struct ScannedTag {
  std::string_view tag;   // through the closing quote
  std::string_view rest;  // the text after it
};

// Reads one entity tag from the front of the trimmed text; nothing when none can be read.
std::optional<ScannedTag> scanEntityTag(std::string_view s);

// Scans a list such as `"a", W/"b", *`: true when it reaches a "*" before the list ends
// or an element that is not a readable tag.
bool listScanFindsStar(std::string_view list);

}  // namespace ombrix::fileserver
