/*
 * Parses numbers from text and reports failure as an empty optional. Both integer parsers strip
 * their sign or base prefix and leave the digits to parseDigits, which rejects empty text, foreign
 * characters and overflow. Floating-point text goes to strtod, with checks around it that make it
 * equally strict.
 */
#include "pkg/cpprof/parse_number.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>

namespace ombrix::cpprof {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the bases used here, so the check against the base rejects it.
  return 99;
}

std::optional<std::uint64_t> parseDigits(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : s) {
    const auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return std::nullopt;
    // Tests before multiplying, since the product could wrap. In base 10, 1844674407370955161 may
    // still take the digit 5, which gives the maximum, but not 6.
    if (value > (kMax - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

bool lowerEquals(char c, char lower) {
  return std::tolower(static_cast<unsigned char>(c)) == lower;
}

}  // namespace

std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto magnitude = parseDigits(s, 10);
  if (!magnitude) return std::nullopt;
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further, to 2^63. Subtracting from 0 as unsigned then yields
    // the bits of the smallest int64.
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parseFloat(std::string_view s) {
  // strtod would skip leading blanks and accept a trailing rest; reject both up front.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string text(s);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Also catches text without any number, where strtod leaves end at the start.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parseUintAnyBase(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0') {
    if (lowerEquals(s[1], 'x')) return parseDigits(s.substr(2), 16);
    if (lowerEquals(s[1], 'o')) return parseDigits(s.substr(2), 8);
    if (lowerEquals(s[1], 'b')) return parseDigits(s.substr(2), 2);
    // "052" is read as octal 52, which is 42, and "08" fails. A single "0" is too short for this
    // branch and is read as decimal.
    return parseDigits(s.substr(1), 8);
  }
  return parseDigits(s, 10);
}

}  // namespace ombrix::cpprof
