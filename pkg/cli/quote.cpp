/*
 * Turns texts, single bytes and word lists into the quoted forms used in messages. Quote and
 * QuoteChar share appendEscaped, while the back-quoting functions ask canBackquote first and fall
 * back to Quote. Texts are read by decoding one character and then dropping its width in bytes,
 * until nothing is left.
 */
#include "pkg/cli/quote.hpp"

#include "pkg/cli/utf8.hpp"

namespace ombrix::cli {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char32_t kLastBasicPlane = 0xFFFF;

void appendHex(std::string& out, char32_t value, int digits) {
  // Highest digit first: 0x85 with 4 digits uses the shifts 12, 8, 4 and 0 and gives "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

// One character inside quotes of the given kind, escaped when it has to be.
void appendEscaped(std::string& out, char32_t r, char quote) {
  // Tested before IsPrint, since quotes and backslashes are printable and would otherwise go out
  // bare. Only the quote kind in use is escaped, so ' stays as it is inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (utf8::IsPrint(r)) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r <= kLastBasicPlane) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// Back quotes show a text unchanged unless it holds a back quote, a control character
// other than tab, a byte order mark or malformed UTF-8.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const auto [r, width] = utf8::Decode(s);
    s.remove_prefix(width);
    // A character of several bytes was well formed, so only the byte order mark is left to refuse;
    // the tests below are for single bytes.
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == utf8::kInvalid) return false;
    if ((r < U' ' && r != U'\t') || r == U'`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto [r, width] = utf8::Decode(s);
    // The width is checked too, because kInvalid alone would not tell a malformed byte from a
    // well-formed character with that value.
    if (width == 1 && r == utf8::kInvalid) {
      out += "\\x";
      // Writes the byte as it stood in the text, not the decoded value, so 0xff shows as \xff.
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscaped(out, r, '"');
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string QuoteChar(unsigned char c) {
  std::string out = "'";
  // The byte is used as a character number, so 0xe9 comes out as é, two bytes long in UTF-8.
  appendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string QuoteBackquoted(std::string_view s) {
  if (!canBackquote(s)) return Quote(s);
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

std::string QuoteBackquotedList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteBackquoted(words[i]);
  }
  out += ']';
  return out;
}

std::string PlainList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  out += ']';
  return out;
}

}  // namespace ombrix::cli
