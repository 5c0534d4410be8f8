#pragma once
// Lexical path operations for mapping request paths onto the share root.
#include <string>
#include <string_view>

namespace ombrix::fileserver {

// Cleans a slash-separated path: runs of "/" become one, "." elements go, ".." removes the
// element before it (and never climbs above "/" in a rooted path), a trailing "/" goes.
// The empty result is "." ("/" for a rooted path).
std::string cleanLexicalPath(std::string_view path);

// The file-system path for a lookup name under the share root ("" counts as ".").
// Under "/srv/share", "/a/b" gives "/srv/share/a/b"; under ".", it gives "a/b".
std::string joinUnderRoot(std::string_view root, std::string_view lookupName);

// The last element of a path, trailing slashes ignored; "/" when nothing else is left
// of a rooted path, "." for the empty path.
std::string_view lastElement(std::string_view path);

}  // namespace ombrix::fileserver
