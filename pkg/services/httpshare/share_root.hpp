#pragma once
#include <string>

namespace ombrix::httpshare {

// The directory to serve: the path itself unless it names something other than a directory,
// in which case its parent directory (lexically cleaned).
std::string chooseShareRoot(const std::string& sharePath);
// Lexical directory part of a path: "a/b/c.txt" -> "a/b", "c.txt" -> ".", "/c" -> "/".
std::string directoryOf(const std::string& path);

}  // namespace ombrix::httpshare
