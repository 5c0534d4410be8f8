#include "pkg/fileserver/lookup_path.hpp"

#include <cstring>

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

// Whether a rooted path is clean (as isCleanPath says) and free of NUL bytes, in one pass:
// every slash must start an element that is neither empty nor "." nor "..".
bool isCleanRootedName(std::string_view path) {
  if (path.size() == 1) return true;  // "/"
  if (path.back() == '/') return false;
  const std::size_t n = path.size();
  for (std::size_t i = 0; i < n; ++i) {
    // NUL, "/" and "." sort below every other byte that matters here: one comparison lets
    // the rest of a name through.
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c > '/') continue;
    if (c == '\0') return false;
    if (c != '/') continue;
    // An element follows: the path does not end in "/".
    char first = path[i + 1];
    if (first == '/') return false;
    if (first != '.') continue;
    if (i + 2 == n || path[i + 2] == '/') return false;
    if (path[i + 2] == '.' && (i + 3 == n || path[i + 3] == '/')) return false;
  }
  return true;
}

// Joins a cleaned root and a clean rooted name the way cleaning their concatenation would.
void joinClean(FsPath& out, std::string_view root, std::string_view name) {
  if (root == ".") {
    if (name == "/") {
      out.assign(".", {});
    } else {
      out.assign({}, name.substr(1));
    }
  } else if (root == "/") {
    out.assign({}, name);
  } else {
    out.assign(root, name == "/" ? std::string_view{} : name);
  }
}

}  // namespace

void FsPath::assign(std::string_view head, std::string_view tail) {
  size_ = head.size() + tail.size();
  if (size_ < kInlineRoom) {
    heap_.clear();
    if (!head.empty()) std::memcpy(inline_, head.data(), head.size());
    if (!tail.empty()) std::memcpy(inline_ + head.size(), tail.data(), tail.size());
    inline_[size_] = '\0';
    return;
  }
  heap_.reserve(size_);
  heap_.assign(head);
  heap_.append(tail);
}

std::string cleanRoot(std::string_view root) {
  return cleanLexicalPath(root.empty() ? "." : root);
}

bool joinCleanRequestPath(FsPath& out, std::string_view root, std::string_view requestPath) {
  if (!requestPath.starts_with('/') || !isCleanRootedName(requestPath)) return false;
  joinClean(out, root, requestPath);
  return true;
}

bool joinRequestPath(FsPath& out, std::string_view root, std::string_view requestPath) {
  // Only a rooted name joins under the root: "x" or ".." would reach beside it.
  if (requestPath.empty() || requestPath.front() != '/') return false;
  if (joinCleanRequestPath(out, root, requestPath)) return true;
  std::string name = cleanLexicalPath(requestPath);
  if (name.find('\0') != std::string::npos) return false;
  joinClean(out, root, name);
  return true;
}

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
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  const void* slash = ::memrchr(path.data(), '/', end);
  std::size_t start =
      slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) + 1 : 0;
  return path.substr(start, end - start);
}

}  // namespace ombrix::fileserver
