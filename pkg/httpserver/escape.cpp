/*
 * Escapes text in one pass: `run` marks the first byte not yet copied, and a byte that must change
 * flushes the run before it, then appends its replacement. Tables computed at compile time decide
 * which bytes change. The check that neither escape is needed uses a table derived from the other
 * two, so it agrees with them.
 */
#include "escape.hpp"

#include <array>

namespace ombrix::httpserver {
namespace {

constexpr bool keepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is not in this set, so text that is already escaped is escaped again: "%20" becomes
  // "%2520".
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr std::array<bool, 256> kKeptInPath = [] {
  std::array<bool, 256> kept{};
  for (int c = 0; c < 256; ++c) kept[c] = keepsInPath(static_cast<unsigned char>(c));
  return kept;
}();

constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> special{};
  for (char c : std::string_view("&<>\"'")) special[static_cast<unsigned char>(c)] = true;
  return special;
}();

// '&' stays in a path but is special in HTML, so it is false here.
constexpr std::array<bool, 256> kKeptByBoth = [] {
  std::array<bool, 256> kept{};
  for (int c = 0; c < 256; ++c) kept[c] = kKeptInPath[c] && !kHtmlSpecial[c];
  return kept;
}();

std::string_view htmlEntity(unsigned char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    // Only the apostrophe gets here: the caller passes just the bytes marked in kHtmlSpecial.
    default:
      return "&#39;";
  }
}

}  // namespace

// One table look-up per byte; runs of bytes that stay as they are are copied whole.
void appendEscapedPath(std::string& out, std::string_view p) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A plain char may be negative and would index before the table.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (kKeptInPath[c]) continue;
    out.append(p.data() + run, i - run);
    run = i + 1;
    char escaped[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
    out.append(escaped, 3);
  }
  // The tail after the last escaped byte, or the whole text if none was escaped.
  out.append(p.data() + run, p.size() - run);
}

void appendHtmlEscaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kHtmlSpecial[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.append(htmlEntity(c));
  }
  out.append(s.data() + run, s.size() - run);
}

bool neitherEscapeChanges(std::string_view text) {
  for (char c : text)
    if (!kKeptByBoth[static_cast<unsigned char>(c)]) return false;
  return true;
}

std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  appendEscapedPath(out, p);
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHtmlEscaped(out, s);
  return out;
}

}  // namespace ombrix::httpserver
