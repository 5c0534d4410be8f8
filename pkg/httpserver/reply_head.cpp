#include "reply_head.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "http_date.hpp"
#include "status_text.hpp"
#include "string_room.hpp"

namespace ombrix::httpserver {
namespace {

using namespace std::string_view_literals;

// A reply has a handful of fields: an insertion sort, stable and without the scratch
// buffer that std::stable_sort allocates, up to this many.
constexpr std::size_t kInsertionSortFields = 24;

// The status line of a code without a prepared tail: "%03d status code %d" for one without
// a text (or outside 100-999).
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

// The part of a status line after the version, "200 OK\r\n", written once for every code
// from 100 to 999 that has a text; one the room did not hold is composed as it is needed.
class StatusTails {
 public:
  StatusTails() {
    std::size_t used = 0;
    for (int code = kFirst; code <= kLast; ++code) {
      const std::string_view text = statusText(code);
      const std::size_t size = 3 + 1 + text.size() + 2;
      if (text.empty() || size > kRoom - used) continue;
      char* p = room_ + used;
      *p++ = static_cast<char>('0' + code / 100);
      *p++ = static_cast<char>('0' + code / 10 % 10);
      *p++ = static_cast<char>('0' + code % 10);
      *p++ = ' ';
      p = copyBytes(p, text);
      copyBytes(p, "\r\n"sv);
      at_[code - kFirst] = static_cast<std::uint16_t>(used);
      size_[code - kFirst] = static_cast<std::uint8_t>(size);
      used += size;
    }
  }
  // Empty for a code without a text.
  std::string_view of(int code) const {
    if (code < kFirst || code > kLast) return {};
    return {room_ + at_[code - kFirst], size_[code - kFirst]};
  }

 private:
  static constexpr int kFirst = 100, kLast = 999;
  static constexpr std::size_t kRoom = 2048;  // the lines take 1,340 bytes
  char room_[kRoom];
  std::uint16_t at_[kLast - kFirst + 1] = {};
  std::uint8_t size_[kLast - kFirst + 1] = {};
};

std::string_view statusTail(int code) {
  static const StatusTails tails;
  return tails.of(code);
}

// A field line: "Name: value".
char* putField(char* p, std::string_view name, std::string_view value) {
  p = copyBytes(p, name);
  p = copyBytes(p, ": "sv);
  p = copyBytes(p, value);
  return copyBytes(p, "\r\n"sv);
}

std::size_t ownFieldSize(std::string_view nameColon, std::string_view value) {
  return value.empty() ? 0 : nameColon.size() + value.size() + 2;
}

// The handler's fields and, merged in by name, the prepared lines; a field stands for a line
// of its name. A run of lines goes in one copy. What the loop reads is held in locals: the
// bytes it writes could, as far as the compiler knows, land on anything behind a reference.
struct PutFields {
  char* end;
  char* marked;  // where the marked value went, or null
};
PutFields putFields(char* p, const ReplyHead& head) {
  const Header::Field* const fields = head.fields.data();
  const std::size_t count = head.fields.size();
  const std::uint64_t* const keys = head.fieldKeys.data();
  const bool checkNames = head.checkNames;
  const char* const marked = head.marked;
  const FieldBlock::Line* line = head.lines.data();
  const FieldBlock::Line* const linesEnd = line + head.lines.size();
  char* markedAt = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = fields[i].name;
    const std::string_view value = fields[i].value;
    if (name.empty() || (checkNames && !isToken(name))) continue;
    if (line != linesEnd && line->key <= keys[i]) {
      const FieldBlock::Line* const run = line;
      while (line != linesEnd && fieldNameBefore(line->key, line->name, keys[i], name)) ++line;
      if (run != line) p = copyBytes(p, {run->text.data(), line[-1].text.end()});
      if (line != linesEnd && line->key == keys[i] && line->name == name) ++line;
    }
    // Only an empty value is marked: the blanks' loops test for one anyway.
    if (value.empty() && value.data() == marked) markedAt = p + name.size() + 2;
    p = putField(p, name, withoutBlanksAround(value));
  }
  if (line != linesEnd) p = copyBytes(p, {line->text.data(), linesEnd[-1].text.end()});
  return {p, markedAt};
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

std::size_t appendReplyHead(std::string& out, const ReplyHead& head) {
  // The head is written in place into room for the most it can take, one growth of the
  // output, and the output is cut to what was written: blanks around values and fields left
  // out, and lines a field stands for, leave room unused.
  const std::string_view tail = statusTail(head.status);
  if (tail.empty()) appendUnusualStatusLine(out, head.http11, head.status);
  std::size_t size = tail.empty() ? 0 : 9 + tail.size();
  size += head.fieldBytes;
  if (head.fieldBytes == 0)
    for (const Header::Field& f : head.fields) size += f.name.size() + f.value.size() + 4;
  if (!head.lines.empty())
    size += static_cast<std::size_t>(head.lines.back().text.end() - head.lines.front().text.data());
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  size += (head.hasDate ? 0 : kDateLineSize) + ownFieldSize("Content-Length: "sv, head.autoLength) +
          ownFieldSize("Content-Type: "sv, head.sniffedType) +
          ownFieldSize("Connection: "sv, head.connection) + (head.chunked ? kChunked.size() : 0) +
          2;
  // The callback answers with the size written: g++ 12 may hand it the new capacity
  // rather than the size asked for.
  const std::size_t at = out.size();
  std::size_t markedAt = std::string::npos;
  out.resize_and_overwrite(at + size, [&](char* data, std::size_t) {
    char* p = data + at;
    if (!tail.empty()) {
      p = copyBytes(p, head.http11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
      p = copyBytes(p, tail);
    }
    const PutFields put = putFields(p, head);
    p = put.end;
    if (head.marked && put.marked) markedAt = static_cast<std::size_t>(put.marked - data);
    if (!head.hasDate) {
      const std::span<const char, kDateLineSize> date = currentDateLine();
      std::memcpy(p, date.data(), date.size());
      p += date.size();
    }
    if (!head.autoLength.empty()) p = putField(p, "Content-Length"sv, head.autoLength);
    if (!head.sniffedType.empty()) p = putField(p, "Content-Type"sv, head.sniffedType);
    if (!head.connection.empty()) p = putField(p, "Connection"sv, head.connection);
    if (head.chunked) p = copyBytes(p, kChunked);
    p = copyBytes(p, "\r\n"sv);
    return static_cast<std::size_t>(p - data);
  });
  return markedAt;
}

}  // namespace ombrix::httpserver
