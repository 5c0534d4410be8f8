/*
 * Lower-cases text by walking it from the front: a sequence is decoded to a code point, mapped,
 * and encoded again onto the output. Where decoding fails, one byte is copied as it stands and
 * decoding is tried again at the next. ASCII is mapped by arithmetic, other code points through a
 * C library locale shared by the process.
 */
#include "pkg/fileserver/unicode_lower.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

namespace ombrix::fileserver {
namespace {

struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

// One UTF-8 sequence from the front of s; nothing when it is not well formed.
std::optional<Decoded> decodeUtf8(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs at least one byte in s; unicodeLower sees to that by looping only while text is left.
  unsigned char lead = byte(0);
  std::size_t length = lead < 0x80                   ? 1
                       : lead >= 0xC2 && lead < 0xE0 ? 2
                       : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xF0 && lead < 0xF5 ? 4
                                                     : 0;
  if (length == 0 || length > s.size()) return std::nullopt;
  // Keeps the payload bits of the lead byte: for length 2 the mask is 0x7F >> 2 = 0x1F, so C3 89
  // starts with 3 and ends as (3 << 6) | 9 = 0xC9.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Refuses spellings longer than needed: E0 80 80 decodes to 0, below the 0x800 that three bytes
  // must reach.
  constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{cp, length};
}

void encodeUtf8(char32_t cp, std::string& out) {
  auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// The C library's UTF-8 locale knows the Unicode case tables; made once per process.
locale_t utf8Locale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

char32_t lowerCodePoint(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
  locale_t locale = utf8Locale();
  // Without the locale, non-ASCII characters pass through unchanged instead of failing the call.
  if (locale == nullptr) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

}  // namespace

std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::optional<Decoded> decoded = decodeUtf8(text);
    if (!decoded) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    encodeUtf8(lowerCodePoint(decoded->codePoint), out);
    text.remove_prefix(decoded->length);
  }
  return out;
}

}  // namespace ombrix::fileserver
