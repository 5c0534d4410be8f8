#pragma once
// Blank bytes around field values, list elements and parameters, and trimming them. Header
// only, with no server behind it: the request parser and the file tree's readers of
// entity tags, ranges and media types share it.
#include <string_view>

namespace ombrix::httpserver {

// Space and horizontal tab: the optional white space around a field's value and the
// elements of its lists.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
// Those and the line ends: for readers that also take texts which may still end a line.
constexpr bool isBlankOrLineEnd(char c) {
  return isBlank(c) || c == '\r' || c == '\n';
}
// Every byte that the C locale calls white space: for lines of the system's tables.
constexpr bool isAsciiSpace(char c) {
  return isBlankOrLineEnd(c) || c == '\f' || c == '\v';
}

using BlankTest = bool (*)(char);

constexpr std::string_view trimLeftBlanks(std::string_view s, BlankTest blank = isBlank) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}
constexpr std::string_view trimBlanks(std::string_view s, BlankTest blank = isBlank) {
  s = trimLeftBlanks(s, blank);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace ombrix::httpserver
