/*
 * Turns arbitrary bytes into JSON text. jsonString copies valid UTF-8 sequences whole and escapes
 * or replaces the rest, and JsonObject uses it for keys and text values while it appends fields to
 * one growing string. The closing brace is added only by str, so an object can be extended after
 * it has been read.
 */
#include "pkg/cpprof/json_text.hpp"

#include <cstdio>

namespace ombrix::cpprof {
namespace {

constexpr char kReplacement[] = "\\ufffd";

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when it is not valid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    // A smaller second byte would encode a character below U+0800, which fits in two bytes. The
    // 0x90 bound below does the same for four bytes.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) lo = 0x90;
    // Keeps the value at or below U+10FFFF, the last code point.
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end of a truncated sequence.
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xbf;
    if (b < min || b > max) return 0;
  }
  return length;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto n = utf8SequenceLength(text, i);
      if (n == 0) {
        out += kReplacement;
        // Skips one byte only, so a valid character right after a bad byte is kept. The surrogate
        // ed a0 80 therefore gives three replacements.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string jsonMicros(std::int64_t nanos) {
  const char* sign = nanos < 0 ? "-" : "";
  // Negating as unsigned is defined even for the smallest int64, whose magnitude has no signed
  // form. For -1500 this gives 1500, printed as "-1.500".
  const auto magnitude =
      nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%03llu", sign,
                static_cast<unsigned long long>(magnitude / 1000),
                static_cast<unsigned long long>(magnitude % 1000));
  return buf;
}

void JsonObject::key(std::string_view k) {
  // The text starts as "{", so a size above 1 means that a field is already there and a comma is
  // due.
  if (out_.size() > 1) out_ += ',';
  out_ += jsonString(k);
  out_ += ':';
}

JsonObject& JsonObject::text(std::string_view k, std::string_view value) {
  key(k);
  out_ += jsonString(value);
  return *this;
}

JsonObject& JsonObject::number(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

// The value is appended unchecked and unescaped, so malformed input makes the whole object
// malformed.
JsonObject& JsonObject::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

}  // namespace ombrix::cpprof
