#include "pkg/fileserver/lookup_path.hpp"

#include <vector>

namespace ombrix::fileserver {

std::string cleanLexicalPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  std::size_t parentsKept = 0;  // leading ".." of a relative path, which stay
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (elements.size() > parentsKept) {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
      ++parentsKept;
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinUnderRoot(std::string_view root, std::string_view lookupName) {
  std::string joined(root.empty() ? "." : root);
  joined += '/';
  joined += lookupName;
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
