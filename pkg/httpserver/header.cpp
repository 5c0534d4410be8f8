#include "header.hpp"

#include <algorithm>
#include <array>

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

}  // namespace

bool isTokenChar(unsigned char c) {
  return kTokenTable[c];
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

std::string_view Header::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.name, name)) return f.value;
  return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (sameName(f.name, name)) out.push_back(f.value);
  return out;
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return sameName(f.name, name); });
}

void Header::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.push_back({canonicalHeaderKey(name), std::string(value)});
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.name, name); });
}

}  // namespace ombrix::httpserver
