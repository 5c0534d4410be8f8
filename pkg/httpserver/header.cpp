#include "header.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "blanks.hpp"
#include "string_room.hpp"

namespace ombrix::httpserver {
namespace {

using detail::caseFault;
using detail::kBreaksName;
using detail::kNotToken;
using detail::nameFaults;

unsigned char classOf(char c) {
  return detail::kNameByte[static_cast<unsigned char>(c)];
}

// A token name whose letters need another case to be canonical. (A byte that breaks a
// record is never a token's, so a non-token is left as it is.)
bool needsCaseFix(unsigned char faults) {
  return faults != 0 && !(faults & kNotToken);
}

void writeCanonical(char* name, std::size_t size) {
  bool wordStart = true;
  for (std::size_t i = 0; i < size; ++i) {
    char c = name[i];
    if (caseFault(classOf(c), wordStart)) name[i] = static_cast<char>(c ^ 0x20);
    wordStart = c == '-';
  }
}

// The name a caller wrote as records store it: canonical for a token. A name with a colon or
// a line break matches no record: stored names never hold them.
class StoredName {
 public:
  explicit StoredName(FieldName query) {
    if (query.canonical()) {
      text_ = query.text();
      possible_ = true;
      token_ = true;
      return;
    }
    std::string_view name = query.text();
    unsigned char faults = nameFaults(name);
    if (faults & kBreaksName) return;
    possible_ = true;
    token_ = !name.empty() && !(faults & kNotToken);
    if (!needsCaseFix(faults)) {
      text_ = name;
      return;
    }
    char* out = buf_;
    if (name.size() > sizeof buf_) {
      long_ = std::make_unique_for_overwrite<char[]>(name.size());
      out = long_.get();
    }
    std::memcpy(out, name.data(), name.size());
    writeCanonical(out, name.size());
    text_ = {out, name.size()};
  }
  bool possible() const { return possible_; }
  bool token() const { return token_; }
  std::string_view text() const { return text_; }

 private:
  char buf_[64];
  std::unique_ptr<char[]> long_;
  std::string_view text_;
  bool possible_ = false;
  bool token_ = false;
};

// Whether the bytes at `at` are those of `text`.
bool sameBytes(const char* at, std::string_view text) {
  return std::memcmp(at, text.data(), text.size()) == 0;
}

// Where the record that starts at pos ends its name (its colon) and its line.
std::size_t colonAt(std::string_view fields, std::size_t pos) {
  auto colon = static_cast<const char*>(std::memchr(fields.data() + pos, ':', fields.size() - pos));
  return static_cast<std::size_t>(colon - fields.data());
}
std::size_t lineEndAt(std::string_view fields, std::size_t from) {
  auto nl = static_cast<const char*>(std::memchr(fields.data() + from, '\n', fields.size() - from));
  return static_cast<std::size_t>(nl - fields.data());
}

// Appends the record "name:value\n", sized once, with every line break in the value turned
// into a space: a stored record is always one line. Returns where it starts.
std::size_t appendRecord(std::string& fields, std::string_view name, std::string_view value) {
  const std::size_t at = fields.size();
  char* p = appendRoom(fields, name.size() + value.size() + 2);
  p = copyBytes(p, name);
  *p++ = ':';
  char* v = p;
  p = copyBytes(p, value);
  *p = '\n';
  // Most values hold neither byte: memchr's fast scans find that out.
  if (std::memchr(v, '\n', value.size()) || std::memchr(v, '\r', value.size()))
    std::replace_if(
        v, p, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return at;
}

}  // namespace

void canonicalizeHeaderKey(char* name, std::size_t size) {
  // Most names come already canonical (the program's own): one pass checks both that the
  // name is a token and whether it needs a change, and only a change writes.
  unsigned char faults = nameFaults({name, size});
  if (needsCaseFix(faults)) writeCanonical(name, size);
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicalizeHeaderKey(out.data(), out.size());
  return out;
}

Header::Iterator::Iterator(std::string_view fields, std::size_t pos) : fields_(fields), pos_(pos) {
  if (pos_ < fields_.size()) {
    colon_ = colonAt(fields_, pos_);
    lineEnd_ = lineEndAt(fields_, colon_ + 1);
  }
}

Header::Iterator& Header::Iterator::operator++() {
  *this = Iterator(fields_, lineEnd_ + 1);
  return *this;
}

std::size_t Header::appendPlaced(std::string_view name, std::string_view value) {
  const std::size_t at = appendRecord(fields_, name, value);
  if (placesValid_ && placed_ < kPlacedRecords && fields_.size() <= UINT32_MAX) {
    const std::size_t colon = at + name.size();
    places_[placed_++] = {static_cast<std::uint32_t>(colon),
                          static_cast<std::uint32_t>(fields_.size() - 1)};
  } else {
    placesValid_ = false;
  }
  return at;
}

std::optional<std::size_t> Header::placedFields(Field* out) const {
  if (!placesValid_) return std::nullopt;
  const char* records = fields_.data();
  std::size_t start = 0;
  for (std::size_t i = 0; i < placed_; ++i) {
    const Place p = places_[i];
    std::construct_at(out + i, Field{{records + start, p.colon - start},
                                     {records + p.colon + 1, p.lineEnd - p.colon - 1}});
    start = p.lineEnd + 1;
  }
  return placed_;
}

std::size_t Header::placedSlot(std::string_view name, std::size_t i) const {
  for (std::size_t start = placeStart(i); i < placed_; start = places_[i++].lineEnd + 1) {
    if (places_[i].colon - start == name.size() && sameBytes(fields_.data() + start, name))
      return i;
  }
  return placed_;
}

void Header::erasePlaced(std::string_view name) {
  std::size_t kept = 0;
  std::size_t removed = 0;  // bytes erased so far: the places after them move back
  for (std::size_t i = 0; i < placed_; ++i) {
    std::size_t start = placeStart(i) - removed;
    Place p = {places_[i].colon - static_cast<std::uint32_t>(removed),
               places_[i].lineEnd - static_cast<std::uint32_t>(removed)};
    if (p.colon - start == name.size() &&
        std::memcmp(fields_.data() + start, name.data(), name.size()) == 0) {
      fields_.erase(start, p.lineEnd + 1 - start);
      removed += p.lineEnd + 1 - start;
      continue;
    }
    places_[kept++] = p;
  }
  placed_ = static_cast<std::uint8_t>(kept);
}

std::size_t Header::locate(std::string_view name, std::size_t from) const {
  if (!mayHold(name)) return std::string::npos;
  if (placesValid_) {
    std::size_t i = 0;
    while (i < placed_ && placeStart(i) < from) ++i;
    i = placedSlot(name, i);
    return i == placed_ ? std::string::npos : placeStart(i);
  }
  // A match is a record's name when it is first or follows a line feed (values hold no
  // line feed, so no match inside a value can pass for one) and a colon ends it.
  for (std::size_t at = fields_.find(name, from); at != std::string::npos;
       at = fields_.find(name, at + 1)) {
    std::size_t end = at + name.size();
    if ((at == 0 || fields_[at - 1] == '\n') && end < fields_.size() && fields_[end] == ':')
      return at;
  }
  return std::string::npos;
}

std::string_view Header::valueAt(std::size_t at, std::size_t nameSize) const {
  std::size_t from = at + nameSize + 1;
  return std::string_view(fields_).substr(from, lineEndAt(fields_, from) - from);
}

std::optional<std::string_view> Header::findStored(std::string_view stored) const {
  if (!mayHold(stored)) return std::nullopt;
  if (placesValid_) {
    std::size_t i = placedSlot(stored, 0);
    if (i == placed_) return std::nullopt;
    return placedValue(i);
  }
  std::size_t at = locate(stored, 0);
  if (at == std::string::npos) return std::nullopt;
  return valueAt(at, stored.size());
}

std::optional<std::string_view> Header::find(FieldName name) const {
  // A canonical literal is its own stored form: no pass to make one.
  if (name.canonical()) return findStored(name.text());
  StoredName stored(name);
  if (!stored.possible()) return std::nullopt;
  return findStored(stored.text());
}

std::string_view Header::get(FieldName name) const {
  return find(name).value_or(std::string_view{});
}

std::vector<std::string_view> Header::values(FieldName name) const {
  std::vector<std::string_view> out;
  StoredName stored(name);
  if (!stored.possible()) return out;
  for (std::size_t at = locate(stored.text(), 0); at != std::string::npos;
       at = locate(stored.text(), at + 1))
    out.push_back(valueAt(at, stored.text().size()));
  return out;
}

bool Header::has(FieldName name) const {
  return find(name).has_value();
}

std::size_t Header::size() const {
  if (placesValid_) return placed_;
  return static_cast<std::size_t>(std::count(fields_.begin(), fields_.end(), '\n'));
}

void Header::set(FieldName name, std::string_view value) {
  if (name.canonical() && !mayHold(name.text())) {
    // The program's own name, surely not here yet: appended without a search.
    appendPlaced(name.text(), value);
    namesSeen_ |= nameBit(name.text());
    return;
  }
  StoredName stored(name);
  if (!stored.possible()) return add(name, value);  // stored with its colons as spaces
  if (mayHold(stored.text())) eraseRecords(stored.text());
  appendPlaced(stored.text(), value);
  namesSeen_ |= nameBit(stored.text());
  namesAllTokens_ = namesAllTokens_ && stored.token();
}

void Header::add(FieldName name, std::string_view value) {
  std::string_view text = name.text();
  unsigned char faults = name.canonical() ? 0 : nameFaults(text);
  const std::size_t at = appendPlaced(text, value);
  char* stored = fields_.data() + at;
  if (faults & kBreaksName) {
    // A colon or a line break would end the name or the record early: spaces instead, which
    // leave the name a non-token.
    std::replace_if(
        stored, stored + text.size(), [](char c) { return c == ':' || c == '\r' || c == '\n'; },
        ' ');
  } else if (needsCaseFix(faults)) {
    writeCanonical(stored, text.size());
  }
  namesSeen_ |= nameBit({stored, text.size()});
  namesAllTokens_ = namesAllTokens_ && !text.empty() && !(faults & kNotToken);
}

void Header::set(const FieldBlock& block) {
  const Header& b = block.fields_;
  const bool allNew = placesValid_ && (namesSeen_ & b.namesSeen_) == 0;
  if (allNew && b.placesValid_ && placed_ + b.placed_ <= kPlacedRecords &&
      fields_.size() + b.fields_.size() <= UINT32_MAX) {
    // None of the names is here (their bits are clear): the records go at the end as they are.
    const auto at = static_cast<std::uint32_t>(fields_.size());
    copyBytes(appendRoom(fields_, b.fields_.size()), b.fields_);
    for (std::size_t i = 0; i < b.placed_; ++i)
      places_[placed_++] = {b.places_[i].colon + at, b.places_[i].lineEnd + at};
    namesSeen_ |= b.namesSeen_;
    namesAllTokens_ = namesAllTokens_ && b.namesAllTokens_;
    return;
  }
  for (const auto& [name, value] : block.given_) set(name, value);
}

FramingField FieldName::framingOfText(std::string_view name) {
  return framingFieldOf(name);
}

FieldBlock::FieldBlock(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) {
    given_.emplace_back(e.name.text(), e.value);
    fields_.set(e.name, e.value);
  }
  for (Header::Field f : fields_) {
    if (!isToken(f.name)) continue;
    lines_.push_back({fieldNameKey(f.name), f.name, trimBlanks(f.value), {}});
    framesReply_ = framesReply_ || framingFieldOf(f.name) != FramingField::none;
  }
  std::ranges::stable_sort(lines_, [](const Line& a, const Line& b) {
    return fieldNameBefore(a.key, a.name, b.key, b.name);
  });
  for (const Line& l : lines_) text_.append(l.name).append(": ").append(l.value).append("\r\n");
  // The views go into the text once it has stopped growing.
  std::size_t at = 0;
  for (Line& l : lines_) {
    const std::size_t size = l.name.size() + l.value.size() + 4;
    l.text = std::string_view(text_).substr(at, size);
    l.name = l.text.substr(0, l.name.size());
    l.value = l.text.substr(l.name.size() + 2, l.value.size());
    at += size;
  }
}

void Header::del(FieldName name) {
  StoredName stored(name);
  if (stored.possible()) eraseRecords(stored.text());
}

void Header::eraseRecords(std::string_view name) {
  if (placesValid_) return erasePlaced(name);
  for (std::size_t at = locate(name, 0); at != std::string::npos; at = locate(name, at))
    fields_.erase(at, lineEndAt(fields_, at) + 1 - at);
}

}  // namespace ombrix::httpserver
