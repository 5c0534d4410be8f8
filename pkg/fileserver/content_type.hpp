#pragma once
// The media type of a reply: by the file name's extension, else by the content's first bytes.
#include <optional>
#include <string_view>

#include "pkg/fileserver/extension_table.hpp"

namespace ombrix::fileserver {

// The media type for an extension (leading "." included), or nothing. The first call in
// the process builds the extension table from the system's media tables; callers arriving
// meanwhile wait for it. The text returned lives as long as the process.
std::optional<std::string_view> typeByExtension(std::string_view extension);

// Points the process-wide table at other media tables (tests use fixture files). Has an
// effect only before the first lookup; returns whether it had.
bool useMediaTablePaths(MediaTablePaths paths);

// The extension of a file name, or of a path's last element: from its last "." to the end,
// or empty without a ".". Names are short: a loop from the end finds the dot sooner than a
// call would.
inline std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '.') return name.substr(i);
    if (name[i] == '/') break;
  }
  return {};
}

}  // namespace ombrix::fileserver
