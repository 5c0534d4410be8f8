/*
 * Turns the text of a media type into a lower-case "type/subtype" with a map of parameters, and
 * writes such a value back as text. Parsing moves along string views: a consume helper takes what
 * it recognises off the front, so its caller goes on at the first unread byte. A mistake at any
 * point makes the whole parse give nothing. A round trip normalises the text: parameter names come
 * out lower-cased and sorted, and a value is quoted just when it is not a token.
 */
#include "pkg/fileserver/media_type.hpp"

#include <algorithm>

#include "pkg/httpserver/blanks.hpp"

namespace ombrix::fileserver {
namespace {

using httpserver::isAsciiSpace;
using httpserver::trimBlanks;
using httpserver::trimLeftBlanks;

// RFC 2045 token characters: printable ASCII except space and the tspecials.
bool isTokenByte(unsigned char c) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return c > 0x20 && c < 0x7F && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  // The empty string is no token, so formatMediaType writes an empty value as a pair of quotes;
  // written bare, consumeValue would refuse it.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return isTokenByte(c); });
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes the leading run of token bytes off s.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenByte(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A parameter value: a token, or a quoted string whose backslash escapes are undone.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // i stands on the closing quote, so taking i + 1 bytes off drops both quotes and leaves s
      // just behind them.
      s.remove_prefix(i + 1);
      return value;
    }
    // The byte after a backslash is taken as it is, so an escaped quote does not end the string:
    // "a\"b" gives a"b.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    value.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

bool parseTypeAndSubtype(std::string_view base, MediaType& out) {
  std::string_view rest = base;
  std::string_view type = consumeToken(rest);
  if (type.empty() || rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  std::string_view subtype = consumeToken(rest);
  if (subtype.empty() || !rest.empty()) return false;
  // Nothing is left over at this point, so base is exactly type, slash and subtype and can be
  // stored whole.
  out.type = lowerAscii(base);
  return true;
}

void appendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaType media;
  std::size_t semicolon = text.find(';');
  if (!parseTypeAndSubtype(trimBlanks(text.substr(0, semicolon), isAsciiSpace), media))
    return std::nullopt;
  std::string_view rest = semicolon == std::string_view::npos ? "" : text.substr(semicolon);
  while (!(rest = trimLeftBlanks(rest, isAsciiSpace)).empty()) {
    // After a value only blanks may come before the next ";" or the end: "a/b; c=d e" stops here
    // at the e.
    if (rest.front() != ';') return std::nullopt;
    rest = trimLeftBlanks(rest.substr(1), isAsciiSpace);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string name = lowerAscii(consumeToken(rest));
    if (name.empty()) return std::nullopt;
    rest = trimLeftBlanks(rest, isAsciiSpace);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trimLeftBlanks(rest.substr(1), isAsciiSpace);
    std::optional<std::string> value = consumeValue(rest);
    if (!value) return std::nullopt;
    // Names are lower-cased by now, so "a=1; A=2" holds a duplicate, and a duplicate fails the
    // whole parse.
    if (!media.params.emplace(std::move(name), std::move(*value)).second) return std::nullopt;
  }
  return media;
}

std::string formatMediaType(const MediaType& media) {
  std::string out = media.type;
  for (const auto& [name, value] : media.params) {
    out += "; ";
    out += name;
    out += '=';
    if (isToken(value)) {
      out += value;
    } else {
      appendQuoted(out, value);
    }
  }
  return out;
}

}  // namespace ombrix::fileserver
