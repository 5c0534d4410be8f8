#include "reply_head.hpp"

#include <algorithm>
#include <charconv>

#include "http_date.hpp"
#include "status_text.hpp"
#include "string_room.hpp"

namespace ombrix::httpserver {
namespace {

using namespace std::string_view_literals;

// A reply has a handful of fields: an insertion sort, stable and without the scratch
// buffer that std::stable_sort allocates, up to this many.
constexpr std::size_t kInsertionSortFields = 24;

// The status line of a code without a text, or outside 100-999: "%03d status code %d".
void appendUnusualStatusLine(std::string& out, bool http11, int code) {
  std::string_view text = statusText(code);
  out.append(http11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  char num[8];
  auto [end, ec] = std::to_chars(num, num + sizeof num, code);
  (void)ec;
  if (text.empty()) {
    std::string padded(num, end);
    while (padded.size() < 3) padded.insert(padded.begin(), '0');
    out.append(padded).append(" status code ").append(num, end);
  } else {
    out.append(num, end).push_back(' ');
    out.append(text);
  }
  out.append("\r\n"sv);
}

std::string_view withoutBlanksAround(std::string_view value) {
  // Most bytes are above the space: one comparison says they are not blanks.
  auto blank = [](char c) {
    return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t');
  };
  const char* begin = value.data();
  const char* end = begin + value.size();
  while (begin != end && blank(*begin)) ++begin;
  while (end != begin && blank(end[-1])) --end;
  return {begin, static_cast<std::size_t>(end - begin)};
}

// A line the server adds: "Name: value".
char* putOwnField(char* p, std::string_view nameColon, std::string_view value) {
  p = copyBytes(p, nameColon);
  p = copyBytes(p, value);
  return copyBytes(p, "\r\n"sv);
}

std::size_t ownFieldSize(std::string_view nameColon, std::string_view value) {
  return value.empty() ? 0 : nameColon.size() + value.size() + 2;
}

}  // namespace

void sortFieldsByName(std::span<Header::Field> fields) {
  auto before = [](const Header::Field& a, const Header::Field& b) { return a.name < b.name; };
  if (fields.size() > kInsertionSortFields)
    return std::stable_sort(fields.begin(), fields.end(), before);
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const Header::Field field = fields[i];
    std::size_t j = i;
    for (; j > 0 && before(field, fields[j - 1]); --j) fields[j] = fields[j - 1];
    fields[j] = field;
  }
}

void appendReplyHead(std::string& out, const ReplyHead& head) {
  // The whole head is sized first and then written in place: one growth of the output.
  const int code = head.status;
  std::string_view text = statusText(code);
  const bool usualStatus = !text.empty() && code >= 100 && code <= 999;
  std::size_t size = usualStatus ? 9 + 3 + 1 + text.size() + 2 : 0;
  for (Header::Field& f : head.fields) {
    if (head.checkNames && !isToken(f.name)) {
      f.name = {};  // no name that goes out is empty
      continue;
    }
    f.value = withoutBlanksAround(f.value);
    size += f.name.size() + f.value.size() + 4;
  }
  const std::string_view date = head.hasDate ? std::string_view{} : currentHttpDate();
  size += ownFieldSize("Date: "sv, date) + ownFieldSize("Content-Length: "sv, head.autoLength) +
          ownFieldSize("Content-Type: "sv, head.sniffedType) +
          ownFieldSize("Connection: "sv, head.connection);
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  if (head.chunked) size += kChunked.size();
  size += 2;
  // The lines lie back to back. One that a field stands for leaves room unused: the output
  // is cut to what was written.
  if (!head.lines.empty())
    size += static_cast<std::size_t>(head.lines.back().text.end() - head.lines.front().text.data());
  if (!usualStatus) appendUnusualStatusLine(out, head.http11, code);
  char* p = appendRoom(out, size);
  if (usualStatus) {
    // "HTTP/1.1 200 OK"
    p = copyBytes(p, head.http11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
    *p++ = static_cast<char>('0' + code / 100);
    *p++ = static_cast<char>('0' + code / 10 % 10);
    *p++ = static_cast<char>('0' + code % 10);
    *p++ = ' ';
    p = copyBytes(p, text);
    p = copyBytes(p, "\r\n"sv);
  }
  const FieldBlock::Line* line = head.lines.data();
  const FieldBlock::Line* const linesEnd = line + head.lines.size();
  // Lines that go before the field of name `name` (key `key`), one copy for a run of them;
  // a line of that name is left out.
  auto putLinesBefore = [&](std::uint64_t key, std::string_view name) {
    const FieldBlock::Line* run = line;
    while (line != linesEnd && fieldNameBefore(line->key, line->name, key, name)) ++line;
    if (run != line) p = copyBytes(p, {run->text.data(), line[-1].text.end()});
    if (line != linesEnd && line->key == key && line->name == name) ++line;
  };
  for (std::size_t i = 0; i < head.fields.size(); ++i) {
    const Header::Field& f = head.fields[i];
    if (f.name.empty()) continue;
    if (line != linesEnd) putLinesBefore(head.fieldKeys[i], f.name);
    p = copyBytes(p, f.name);
    p = copyBytes(p, ": "sv);
    p = copyBytes(p, f.value);
    p = copyBytes(p, "\r\n"sv);
  }
  if (line != linesEnd) p = copyBytes(p, {line->text.data(), linesEnd[-1].text.end()});
  if (!date.empty()) p = putOwnField(p, "Date: "sv, date);
  if (!head.autoLength.empty()) p = putOwnField(p, "Content-Length: "sv, head.autoLength);
  if (!head.sniffedType.empty()) p = putOwnField(p, "Content-Type: "sv, head.sniffedType);
  if (!head.connection.empty()) p = putOwnField(p, "Connection: "sv, head.connection);
  if (head.chunked) p = copyBytes(p, kChunked);
  p = copyBytes(p, "\r\n"sv);
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace ombrix::httpserver
