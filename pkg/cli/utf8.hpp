#pragma once
// Just enough UTF-8 for quoting: decoding with rejection of malformed sequences, encoding,
// and a printability test.
#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::cli::utf8 {

constexpr char32_t kInvalid = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  std::size_t width;  // 1 with rune == kInvalid when the bytes are malformed
};

// Decodes the rune at the front of s (s must not be empty).
Decoded Decode(std::string_view s);

void Append(std::string& out, char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space; not the other spaces,
// controls, format characters, private-use characters or noncharacters.
bool IsPrint(char32_t r);

}  // namespace ombrix::cli::utf8
