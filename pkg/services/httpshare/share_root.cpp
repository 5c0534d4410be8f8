/*
 * Asks the file system only whether the path is a directory; a parent is then worked out from the
 * text alone, without resolving links.
 */
#include "share_root.hpp"

#include <sys/stat.h>

#include <vector>

namespace ombrix::httpshare {
namespace {

// Lexical cleaning of a file-system path, keeping it relative or absolute as it was.
std::string cleanFsPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Relative "a/../../b" becomes "../b", since a leading ".." has nothing to cancel; rooted
      // "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that "/c" passes "/" on; an empty string would clean to ".".
  return cleanFsPath(path.substr(0, slash + 1));
}

std::string chooseShareRoot(const std::string& sharePath) {
  struct stat st {};
  // Missing and empty paths both fail here and come back unchanged, with no error reported.
  if (::stat(sharePath.c_str(), &st) != 0) return sharePath;
  if (S_ISDIR(st.st_mode)) return sharePath;
  return directoryOf(sharePath);
}

}  // namespace ombrix::httpshare
