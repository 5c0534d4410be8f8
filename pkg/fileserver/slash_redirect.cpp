/*
 * Builds the relative Location that mends a path's trailing slash. The path's last element is
 * escaped first, so that a client resolves it to the same name.
 */
#include "pkg/fileserver/slash_redirect.hpp"

#include "pkg/fileserver/lookup_path.hpp"

namespace ombrix::fileserver {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The byte must be unsigned: as a signed char, one above 0x7F would be negative and count as a
// control byte.
bool sendsElsewhere(unsigned char c) {
  return c == '%' || c == '#' || c == '?' || c < 0x20 || c == 0x7F;
}

// High half first: "#" is 0x23 and becomes "%23".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

}  // namespace

std::string escapeRedirectName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // In a name of one byte, both ends are that byte.
    bool atAnEnd = i == 0 || i + 1 == name.size();
    if (sendsElsewhere(c) || (c == ' ' && atAnEnd)) {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> canonicalRedirect(std::string_view path, bool isDirectory) {
  bool trailingSlash = path.ends_with('/');
  if (isDirectory && !trailingSlash) return escapeRedirectName(lastElement(path)) + "/";
  if (!isDirectory && trailingSlash) {
    std::string_view base = lastElement(path);
    // These mean the path has no name to return to, which leaves just "../".
    if (base == "/" || base == ".") base = {};
    return "../" + escapeRedirectName(base);
  }
  return std::nullopt;
}

}  // namespace ombrix::fileserver
