#include "header.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ombrix::httpserver {
namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kTokenTable = makeTokenTable();

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Compares a stored (canonical) name with a name as a caller wrote it, canonicalising the
// latter on the fly so that lookups allocate nothing.
bool sameName(std::string_view stored, std::string_view query) {
  if (stored.size() != query.size()) return false;
  if (!isToken(query)) return stored == query;
  bool up = true;
  for (std::size_t i = 0; i < query.size(); ++i) {
    char c = up ? upper(query[i]) : lower(query[i]);
    if (stored[i] != c) return false;
    up = c == '-';
  }
  return true;
}

// The record that starts at pos: its name, its value and where the next one starts.
struct Record {
  std::string_view name, value;
  std::size_t next;
};

Record recordAt(std::string_view fields, std::size_t pos) {
  const char* base = fields.data();
  auto colon = static_cast<const char*>(std::memchr(base + pos, ':', fields.size() - pos));
  auto nameEnd = static_cast<std::size_t>(colon - base);
  auto nl = static_cast<const char*>(std::memchr(colon + 1, '\n', fields.size() - nameEnd - 1));
  auto valueEnd = static_cast<std::size_t>(nl - base);
  return {fields.substr(pos, nameEnd - pos), fields.substr(nameEnd + 1, valueEnd - nameEnd - 1),
          valueEnd + 1};
}

void appendReplacing(std::string& out, std::string_view s, std::string_view bad) {
  std::size_t from = out.size();
  out.append(s);
  for (std::size_t i = from; i < out.size(); ++i)
    if (bad.find(out[i]) != std::string_view::npos) out[i] = ' ';
}

}  // namespace

bool isTokenChar(unsigned char c) {
  return kTokenTable[c];
}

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

std::string_view Header::get(std::string_view name) const {
  for (Field f : *this)
    if (sameName(f.name, name)) return f.value;
  return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (Field f : *this)
    if (sameName(f.name, name)) out.push_back(f.value);
  return out;
}

bool Header::has(std::string_view name) const {
  for (Field f : *this)
    if (sameName(f.name, name)) return true;
  return false;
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
  appendReplacing(fields_, name, ":\r\n");
  canonicalizeHeaderKey(fields_.data() + at, name.size());
  fields_.push_back(':');
  appendReplacing(fields_, value, "\r\n");
  fields_.push_back('\n');
}

void Header::del(std::string_view name) {
  // One pass that slides the records to keep over the ones that go.
  std::size_t write = 0;
  for (std::size_t pos = 0; pos < fields_.size();) {
    Record r = recordAt(fields_, pos);
    if (!sameName(r.name, name)) {
      if (write != pos) std::memmove(fields_.data() + write, fields_.data() + pos, r.next - pos);
      write += r.next - pos;
    }
    pos = r.next;
  }
  fields_.resize(write);
}

}  // namespace ombrix::httpserver
