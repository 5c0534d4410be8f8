#include "pkg/fileserver/lookup_path.hpp"

#include <vector>

namespace ombrix::fileserver {

std::string cleanLexicalPath(std::string_view path) {
  // Builds the result in place: an element is appended after a slash, and ".." cuts back to
  // the slash before the last element. Leading ".." of a relative path stay; out[0, kept)
  // holds them.
  bool rooted = path.starts_with('/');
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  const std::size_t base = out.size();
  std::size_t kept = base;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > kept) {
        std::size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < kept ? kept : cut);
        continue;
      }
      if (rooted) continue;
    }
    if (out.size() > base) out.push_back('/');
    out += element;
    if (element == "..") kept = out.size();
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

// Whether cleaning would leave the path as it is: "/" alone, or elements that are neither
// empty nor "." nor "..", with no slash at the end.
bool isCleanPath(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string joinUnderRoot(std::string_view root, std::string_view lookupName) {
  std::string joined;
  joined.reserve(root.size() + lookupName.size() + 2);
  joined += root.empty() ? "." : root;
  if (!lookupName.starts_with('/')) joined += '/';
  joined += lookupName;
  // A clean root and a clean name make a clean path: no second pass and no second string.
  if (isCleanPath(joined)) return joined;
  return cleanLexicalPath(joined);
}

std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace ombrix::fileserver
