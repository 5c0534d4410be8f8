/*
 * Converts between UTF-8 bytes and code points and decides which code points can be shown as they
 * are. Decoding takes one rune from the front and reports its width, so a caller can step through
 * a string by that width. Malformed input never yields a width of 0, which keeps such a loop
 * moving.
 */
#include "pkg/cli/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ombrix::cli::utf8 {

namespace {

constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Ranges of code points that are not shown as they are: separators other than the ASCII
// space, control and format characters, private use and noncharacters. Unassigned code
// points inside assigned blocks are not tracked and count as printable.
constexpr std::array<std::pair<char32_t, char32_t>, 27> kUnprintable{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
}};

}  // namespace

Decoded Decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  // The lead byte comes on top of the needed continuation bytes, so a three-byte form with only
  // two bytes left is cut short and rejected before any read past the end.
  if (s.size() <= need) return {kInvalid, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!isContinuation(c)) return {kInvalid, 1};
    // Each continuation byte adds six bits: C3 A9 gives 3 shifted by 6, plus 0x29, which is 0xE9.
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 would give 0, below 0x80), values past the last code point and
  // encoded surrogates (ED A0 80 gives 0xD800). A genuine U+FFFD differs from an error by its
  // width of 3.
  if (r < min || r > kMaxRune || (r >= kSurrogateFirst && r <= kSurrogateLast)) {
    return {kInvalid, 1};
  }
  return {r, need + 1};
}

// Picks the shortest form by value and spreads the bits from high to low: 0x20AC becomes E2 82 AC.
void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r > kMaxRune) return false;
  // Every plane ends in two noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Range ends are inclusive. U+FFFD lies in none of the ranges and counts as printable, so
  // malformed bytes must be recognised by their width.
  return std::none_of(kUnprintable.begin(), kUnprintable.end(),
                      [r](const auto& range) { return r >= range.first && r <= range.second; });
}

}  // namespace ombrix::cli::utf8
