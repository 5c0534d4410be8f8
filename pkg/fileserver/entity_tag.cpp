/*
 * Splits a header value into entity tags without copying: a scanned tag and its rest are views of
 * the caller's bytes. The list scan goes on from that rest, so each round shortens the text and
 * the loop ends.
 */
#include "pkg/fileserver/entity_tag.hpp"

#include "pkg/httpserver/blanks.hpp"

namespace ombrix::fileserver {
namespace {

using httpserver::isBlankOrLineEnd;
using httpserver::trimBlanks;

bool isTagByte(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

}  // namespace

std::optional<ScannedTag> scanEntityTag(std::string_view s) {
  s = trimBlanks(s, isBlankOrLineEnd);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // A "W/" prefix means at least two bytes, so the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return std::nullopt;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // For W/"a", * the tag is W/"a" and the rest is the comma onward. A backslash does not escape
    // a quote.
    if (c == '"') return ScannedTag{s.substr(0, i + 1), s.substr(i + 1)};
    if (!isTagByte(c)) return std::nullopt;
  }
  return std::nullopt;
}

bool listScanFindsStar(std::string_view list) {
  for (;;) {
    list = trimBlanks(list, isBlankOrLineEnd);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::optional<ScannedTag> tag = scanEntityTag(list);
    if (!tag) return false;
    list = tag->rest;
  }
}

}  // namespace ombrix::fileserver
