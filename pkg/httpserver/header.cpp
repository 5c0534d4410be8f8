#include "header.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ombrix::httpserver {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// The text that starts a record of the name a caller wrote: the name as stored (canonical
// for a token) and its colon. A name with a colon or a line break matches no record: stored
// names never hold them.
class RecordStart {
 public:
  explicit RecordStart(std::string_view query) {
    for (char c : query)
      if (c == ':' || c == '\r' || c == '\n') return;
    char* out = query.size() < sizeof buf_ ? buf_ : (long_.resize(query.size() + 1), long_.data());
    std::memcpy(out, query.data(), query.size());
    canonicalizeHeaderKey(out, query.size());
    out[query.size()] = ':';
    text_ = {out, query.size() + 1};
  }
  bool possible() const { return !text_.empty(); }
  std::string_view text() const { return text_; }

 private:
  char buf_[64];
  std::string long_;
  std::string_view text_;
};

// The record that starts at pos: its name, its value and where the next one starts.
struct Record {
  std::string_view name, value;
  std::size_t next;
};

Record recordAt(std::string_view fields, std::size_t pos) {
  std::size_t colon = pos;
  while (fields[colon] != ':') ++colon;  // names are short: no call for them
  const char* base = fields.data();
  auto nl =
      static_cast<const char*>(std::memchr(base + colon + 1, '\n', fields.size() - colon - 1));
  auto valueEnd = static_cast<std::size_t>(nl - base);
  return {fields.substr(pos, colon - pos), fields.substr(colon + 1, valueEnd - colon - 1),
          valueEnd + 1};
}

// Appends s with every line break (and, in a name, every colon) turned into a space: a
// stored record is always one line with its name ending at the first colon.
void appendReplacing(std::string& out, std::string_view s, bool colonToo) {
  bool bad = false;
  for (char c : s) bad |= (c == '\r') | (c == '\n') | (colonToo & (c == ':'));
  std::size_t from = out.size();
  out.append(s);
  if (!bad) return;
  for (std::size_t i = from; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\r' || c == '\n' || (colonToo && c == ':')) out[i] = ' ';
  }
}

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

void canonicalizeHeaderKey(char* name, std::size_t size) {
  // Most names come already canonical (the program's own): one pass checks both that the
  // name is a token and whether it needs a change, and only a change writes.
  bool canonical = true;
  bool up = true;
  for (std::size_t i = 0; i < size; ++i) {
    char c = name[i];
    if (!isTokenChar(static_cast<unsigned char>(c))) return;  // left as it is
    canonical &= c == (up ? upper(c) : lower(c));
    up = c == '-';
  }
  if (canonical) return;
  up = true;
  for (std::size_t i = 0; i < size; ++i) {
    name[i] = up ? upper(name[i]) : lower(name[i]);
    up = name[i] == '-';
  }
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicalizeHeaderKey(out.data(), out.size());
  return out;
}

Header::Field Header::Iterator::operator*() const {
  Record r = recordAt(fields_, pos_);
  return {r.name, r.value};
}

Header::Iterator& Header::Iterator::operator++() {
  pos_ = recordAt(fields_, pos_).next;
  return *this;
}

std::size_t Header::locate(std::string_view start, std::size_t from) const {
  // A match begins a record when it is first or follows a line feed; values hold no line
  // feed, so no match inside a value can pass for a record's start.
  for (std::size_t at = fields_.find(start, from); at != std::string::npos;
       at = fields_.find(start, at + 1)) {
    if (at == 0 || fields_[at - 1] == '\n') return at;
  }
  return std::string::npos;
}

std::string_view Header::valueAt(std::size_t at, std::size_t nameAndColon) const {
  std::size_t from = at + nameAndColon;
  return std::string_view(fields_).substr(from, fields_.find('\n', from) - from);
}

std::optional<std::string_view> Header::find(std::string_view name) const {
  RecordStart start(name);
  if (!start.possible()) return std::nullopt;
  std::size_t at = locate(start.text(), 0);
  if (at == std::string::npos) return std::nullopt;
  return valueAt(at, start.text().size());
}

std::string_view Header::get(std::string_view name) const {
  return find(name).value_or(std::string_view{});
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  RecordStart start(name);
  if (!start.possible()) return out;
  for (std::size_t at = locate(start.text(), 0); at != std::string::npos;
       at = locate(start.text(), at + 1))
    out.push_back(valueAt(at, start.text().size()));
  return out;
}

bool Header::has(std::string_view name) const {
  return find(name).has_value();
}

std::size_t Header::size() const {
  return static_cast<std::size_t>(std::count(fields_.begin(), fields_.end(), '\n'));
}

void Header::set(std::string_view name, std::string_view value) {
  RecordStart start(name);
  if (!start.possible()) return add(name, value);  // stored with its colons as spaces
  eraseRecords(start.text());
  // The record start is the name as add() would store it, colon included.
  fields_.append(start.text());
  appendReplacing(fields_, value, false);
  fields_.push_back('\n');
}

void Header::add(std::string_view name, std::string_view value) {
  std::size_t at = fields_.size();
  appendReplacing(fields_, name, true);
  canonicalizeHeaderKey(fields_.data() + at, name.size());
  fields_.push_back(':');
  appendReplacing(fields_, value, false);
  fields_.push_back('\n');
}

void Header::del(std::string_view name) {
  RecordStart start(name);
  if (start.possible()) eraseRecords(start.text());
}

void Header::eraseRecords(std::string_view start) {
  for (std::size_t at = locate(start, 0); at != std::string::npos; at = locate(start, at))
    fields_.erase(at, fields_.find('\n', at) + 1 - at);
}

}  // namespace ombrix::httpserver
