/*
 * Turns URL-encoded text and multipart bodies into name and value pairs, and picks apart the
 * header values that multipart parsing needs. URL-encoded text is split at its separators first
 * and unescaped afterwards, and a malformed pair is skipped alone. A multipart body is walked part
 * by part through views into the caller's buffer, and names and contents are copied only when a
 * field is kept. A structural error there discards the fields gathered so far.
 */
#include "pkg/cpprof/form_values.hpp"

#include <algorithm>
#include <cctype>

#include "pkg/httpserver/blanks.hpp"
#include "pkg/httpserver/hex_digit.hpp"

namespace ombrix::cpprof {
namespace {

using httpserver::trimBlanks;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which plain char can produce.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One parameter value: a token, or a quoted string with backslash escapes.
std::string parameterValue(std::string_view v) {
  // A quoted value ends at its first unescaped quote and ignores what follows; without a closing
  // quote it runs to the end.
  v = trimBlanks(v);
  if (v.size() < 2 || v.front() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// Splits "type/sub; a=1; b=\"x;y\"" at the semicolons that are not inside quotes.
std::vector<std::string_view> splitParameters(std::string_view s) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skipping the character after a backslash keeps an escaped quote from ending the quoted text.
    if (s[i] == '\\' && quoted) {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == ';' && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so the result has at least one element and callers
  // may use front().
  parts.push_back(s.substr(start));
  return parts;
}

// Both views point into the body, so a callback must copy whatever has to outlive it.
struct Part {
  std::string_view headers;
  std::string_view content;
};

// The name must be given in lower case, since only the header's side is lowered. The first match
// wins, and a missing header looks the same as an empty one.
std::string_view headerValue(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    const auto line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(trimBlanks(line.substr(0, colon))) == name) {
      return trimBlanks(line.substr(colon + 1));
    }
  }
  return {};
}

// Calls onPart for each part between "--boundary" delimiter lines, up to the closing
// "--boundary--"; false when the body does not parse.
template <typename OnPart>
bool walkParts(std::string_view body, std::string_view boundary, OnPart&& onPart) {
  const std::string delimiter = "--" + std::string(boundary);
  // Later delimiters include the line break before them, which keeps that break out of the part's
  // content.
  const std::string separator = "\r\n" + delimiter;
  if (!body.starts_with(delimiter)) return false;
  std::size_t pos = delimiter.size();
  for (;;) {
    if (body.substr(pos).starts_with("--")) return true;  // the closing delimiter
    const auto lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return false;
    const auto headersEnd = body.find("\r\n\r\n", lineEnd);
    const bool noHeaders = body.substr(lineEnd + 2).starts_with("\r\n");
    // For "--b\r\nH: x\r\n\r\n7\r\n--b--", lineEnd is 3 and headersEnd 9, so the content starts at
    // 13. The separator is found at 14, and pos becomes 19, where "--" closes the body.
    const auto contentStart = noHeaders ? lineEnd + 4 : headersEnd + 4;
    if (!noHeaders && headersEnd == std::string_view::npos) return false;
    const auto next = body.find(separator, contentStart);
    if (next == std::string_view::npos) return false;
    // The length reaches two bytes past headersEnd, so the last header line keeps its line break.
    const auto headers =
        noHeaders ? std::string_view() : body.substr(lineEnd + 2, headersEnd - lineEnd);
    onPart(Part{headers, body.substr(contentStart, next - contentStart)});
    pos = next + separator.size();
  }
}

template <typename Keep>
FormValues multipartFields(std::string_view body, std::string_view boundary, Keep&& keep) {
  FormValues values;
  if (boundary.empty()) return values;
  const bool parsed = walkParts(body, boundary, [&](const Part& part) {
    // Content-Disposition has the same shape as a media type, a word followed by parameters, so
    // the media type helpers read it too.
    const auto disposition = headerValue(part.headers, "content-disposition");
    if (mediaType(disposition) != "form-data") return;
    const auto name = mediaTypeParameter(disposition, "name");
    // A part with a filename parameter is a file upload, not a form field.
    if (!name || name->empty() || mediaTypeParameter(disposition, "filename")) return;
    // The predicate also receives the fields kept so far, which lets a caller refuse repeated
    // names.
    if (keep(*name, values)) values.emplace_back(*name, std::string(part.content));
  });
  if (!parsed) values.clear();
  return values;
}

}  // namespace

std::optional<std::string> unescapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow the percent sign: "%4" fails here, while "%41" gives 4 * 16 + 1 =
      // 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = httpserver::hexDigitValue(s[i + 1]);
      const int lo = httpserver::hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

FormValues parseUrlEncoded(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    // The semicolon test runs on the raw pair, so an escaped "%3b" is still accepted as data.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto name = unescapeQueryComponent(pair.substr(0, eq));
    // A pair without "=" gets an empty value, and one that starts with "=" is kept under an empty
    // name.
    auto value = unescapeQueryComponent(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) continue;
    values.emplace_back(std::move(*name), std::move(*value));
  }
  return values;
}

// An empty optional means the name is absent; a field sent without a value yields empty text
// instead.
std::optional<std::string> firstValue(const FormValues& values, std::string_view name) {
  for (const auto& [n, v] : values) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string mediaType(std::string_view contentType) {
  return lower(trimBlanks(splitParameters(contentType).front()));
}

std::optional<std::string> mediaTypeParameter(std::string_view contentType, std::string_view name) {
  const auto parts = splitParameters(contentType);
  // Counting starts at 1 because the first piece is the type itself. Parameter names match in any
  // case against a lower-case name, and the value keeps its case.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trimBlanks(parts[i].substr(0, eq))) == name)
      return parameterValue(parts[i].substr(eq + 1));
  }
  return std::nullopt;
}

FormValues parseMultipartForm(std::string_view body, std::string_view boundary) {
  return multipartFields(body, boundary,
                         [](const std::string&, const FormValues&) { return true; });
}

FormValues parseMultipartForm(std::string_view body, std::string_view boundary, FieldNames wanted) {
  return multipartFields(body, boundary, [&](const std::string& name, const FormValues& kept) {
    // Searching the fields already kept makes the first value of a repeated name win, as
    // FormFieldReader does.
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end() &&
           !firstValue(kept, name).has_value();
  });
}

}  // namespace ombrix::cpprof
