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

// A name as a caller wrote it. Stored names of tokens are canonical, so a token query
// matches a stored name that equals it but for case; any other name must match exactly.
class Lookup {
 public:
  explicit Lookup(std::string_view query) : name_(query), token_(isToken(query)) {}
  bool matches(std::string_view stored) const {
    if (stored.size() != name_.size()) return false;
    if (!token_) return stored == name_;
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (lower(stored[i]) != lower(name_[i])) return false;
    return true;
  }

 private:
  std::string_view name_;
  bool token_;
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
  std::size_t from = out.size();
  out.append(s);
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
  if (!isToken({name, size})) return;
  bool up = true;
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

std::optional<std::string_view> Header::find(std::string_view name) const {
  Lookup key(name);
  for (Field f : *this)
    if (key.matches(f.name)) return f.value;
  return std::nullopt;
}

std::string_view Header::get(std::string_view name) const {
  return find(name).value_or(std::string_view{});
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  Lookup key(name);
  std::vector<std::string_view> out;
  for (Field f : *this)
    if (key.matches(f.name)) out.push_back(f.value);
  return out;
}

bool Header::has(std::string_view name) const {
  return find(name).has_value();
}

std::size_t Header::size() const {
  return static_cast<std::size_t>(std::count(fields_.begin(), fields_.end(), '\n'));
}

void Header::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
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
  // One pass that slides the records to keep over the ones that go.
  Lookup key(name);
  std::size_t write = 0;
  for (std::size_t pos = 0; pos < fields_.size();) {
    Record r = recordAt(fields_, pos);
    if (!key.matches(r.name)) {
      if (write != pos) std::memmove(fields_.data() + write, fields_.data() + pos, r.next - pos);
      write += r.next - pos;
    }
    pos = r.next;
  }
  fields_.resize(write);
}

}  // namespace ombrix::httpserver
