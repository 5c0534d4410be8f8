#pragma once
// A header map: canonical names, several values per name in the order they were added.
//
// Every field lives in one string as "Name:value\n", back to back. A request head of a
// million tiny fields therefore costs about the bytes that arrived, not a pair of strings
// per field; a message's few fields are found by a short scan. Names never hold ':', CR or
// LF and values never hold CR or LF: the request parser refuses such bytes, and `set` and
// `add` turn them into spaces (names stay non-tokens, so the writer still leaves them out;
// values go out as they are stored, on one line).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::httpserver {

// "content-type" -> "Content-Type"; a name with a byte that is not a token character stays as is.
std::string canonicalHeaderKey(std::string_view name);
// The same, in place.
void canonicalizeHeaderKey(char* name, std::size_t size);
namespace detail {
constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr std::array<bool, 256> kTokenTable = makeTokenTable();
}  // namespace detail

inline bool isTokenChar(unsigned char c) {
  return detail::kTokenTable[c];
}
inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

namespace detail {
// What a byte is to a field name, one table lookup per byte.
enum NameByte : unsigned char {
  kNotToken = 1,     // leaves the name as it is
  kLowerLetter = 2,  // wrong at the start of a word
  kUpperLetter = 4,  // wrong inside a word
  kBreaksName = 8,   // ':', CR or LF: no stored name holds one
};
constexpr std::array<unsigned char, 256> makeNameByteTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenTable[c]) t[c] = kNotToken;
    if (c >= 'a' && c <= 'z') t[c] = kLowerLetter;
    if (c >= 'A' && c <= 'Z') t[c] = kUpperLetter;
  }
  for (char c : std::string_view(":\r\n")) t[static_cast<unsigned char>(c)] |= kBreaksName;
  return t;
}
inline constexpr std::array<unsigned char, 256> kNameByte = makeNameByteTable();

// The letter-case faults of a byte class: a lowercase letter where a word starts, an
// uppercase one inside a word.
constexpr unsigned char caseFault(unsigned char cls, bool wordStart) {
  return cls & (wordStart ? kLowerLetter : kUpperLetter);
}

// Everything in one pass over a name: whether it holds a byte that is not a token's, a
// byte that breaks a record, and whether its letters need another case.
constexpr unsigned char nameFaults(std::string_view name) {
  unsigned char faults = 0;
  bool wordStart = true;
  for (char c : name) {
    unsigned char cls = kNameByte[static_cast<unsigned char>(c)];
    faults |= (cls & (kNotToken | kBreaksName)) | caseFault(cls, wordStart);
    wordStart = c == '-';
  }
  return faults;
}
}  // namespace detail

// Whether a name is a token already in canonical form ("Content-Type", not "content-type").
constexpr bool isCanonicalToken(std::string_view name) {
  return !name.empty() && detail::nameFaults(name) == 0;
}

// A field name's first eight bytes as one big-endian number, zeros after a shorter name:
// names in byte order have their keys in order too, and only names with equal keys need
// their texts compared.
constexpr std::uint64_t fieldNameKey(std::string_view name) {
  const std::size_t n = name.size() < 8 ? name.size() : 8;
  if
    consteval {
      std::uint64_t key = 0;
      for (std::size_t i = 0; i < 8; ++i)
        key = key << 8 | (i < n ? static_cast<unsigned char>(name[i]) : 0u);
      return key;
    }
  else {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, name.data(), n);
    std::uint64_t key;
    std::memcpy(&key, bytes, 8);
    return std::endian::native == std::endian::little ? std::byteswap(key) : key;
  }
}

// Whether the field of name `a` (with key `ka`) goes before that of `b` in a reply.
inline bool fieldNameBefore(std::uint64_t ka, std::string_view a, std::uint64_t kb,
                            std::string_view b) {
  return ka != kb ? ka < kb : a < b;
}

// The fields a reply's framing reads, or that the server writes itself when a reply lacks
// them.
enum class FramingField : std::uint8_t {
  none,
  connection,
  contentEncoding,
  contentLength,
  contentType,
  date,
  trailer,
  transferEncoding,
};

// Which of them a canonical name is. The names differ in length: one comparison decides.
constexpr FramingField framingFieldOf(std::string_view name) {
  using enum FramingField;
  auto is = [name](std::string_view known, FramingField field) {
    return name == known ? field : none;
  };
  switch (name.size()) {
    case 4:
      return is("Date", date);
    case 7:
      return is("Trailer", trailer);
    case 10:
      return is("Connection", connection);
    case 12:
      return is("Content-Type", contentType);
    case 14:
      return is("Content-Length", contentLength);
    case 16:
      return is("Content-Encoding", contentEncoding);
    case 17:
      return is("Transfer-Encoding", transferEncoding);
    default:
      return none;
  }
}

// A field name as a caller gives it. Whether a name the program writes as a literal is
// canonical, its key and whether the framing reads it are settled when the program is
// compiled, so finding "Content-Type" skips the pass that puts names in canonical form;
// every other name gets that pass when it is used.
class FieldName {
 public:
  template <std::size_t N>
  consteval FieldName(const char (&literal)[N])
      : text_(literal, N - 1),
        key_(fieldNameKey(text_)),
        canonical_(isCanonicalToken(text_)),
        literal_(true),
        framing_(framingFieldOf(text_)) {}
  FieldName(std::string_view name) : text_(name) {}
  FieldName(const std::string& name) : text_(name) {}

  constexpr std::string_view text() const { return text_; }
  constexpr bool canonical() const { return canonical_; }
  std::uint64_t key() const { return literal_ ? key_ : fieldNameKey(text_); }
  // Of a canonical name.
  FramingField framing() const { return literal_ ? framing_ : framingOfText(text_); }

 private:
  static FramingField framingOfText(std::string_view name);

  std::string_view text_;
  std::uint64_t key_ = 0;
  bool canonical_ = false;
  bool literal_ = false;
  FramingField framing_ = FramingField::none;
};

class FieldBlock;

class Header {
 public:
  struct Field {
    std::string_view name;  // canonical
    std::string_view value;
  };

  class Iterator {
   public:
    // The record starts at pos (or pos is the end); it is read once, here.
    Iterator(std::string_view fields, std::size_t pos);
    Field operator*() const {
      return {fields_.substr(pos_, colon_ - pos_),
              fields_.substr(colon_ + 1, lineEnd_ - colon_ - 1)};
    }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return pos_ == o.pos_; }

   private:
    std::string_view fields_;
    std::size_t pos_;
    std::size_t colon_ = 0;
    std::size_t lineEnd_ = 0;
  };

  // First value of the field, or nothing when absent.
  std::optional<std::string_view> find(FieldName name) const;
  // First value of the field, or empty text when absent.
  std::string_view get(FieldName name) const;
  std::vector<std::string_view> values(FieldName name) const;
  bool has(FieldName name) const;
  // Replaces every value of the field.
  void set(FieldName name, std::string_view value);
  void add(FieldName name, std::string_view value);
  // Sets every field of the block, in its order, as set would one by one.
  void set(const FieldBlock& block);
  void del(FieldName name);
  Header() = default;
  Header(const Header&) = default;
  Header& operator=(const Header&) = default;
  // A header moved from is empty: its record places go with its records.
  Header(Header&& other) noexcept { *this = std::move(other); }
  Header& operator=(Header&& other) noexcept {
    if (this == &other) return *this;
    fields_ = std::move(other.fields_);
    namesSeen_ = other.namesSeen_;
    namesKnown_ = other.namesKnown_;
    namesAllTokens_ = other.namesAllTokens_;
    placesValid_ = other.placesValid_;
    placed_ = other.placed_;
    places_ = other.places_;
    other.clear();
    return *this;
  }

  void clear() {
    fields_.clear();
    namesSeen_ = 0;
    namesKnown_ = true;
    namesAllTokens_ = true;
    placed_ = 0;
    placesValid_ = true;
  }
  void reserve(std::size_t bytes) { fields_.reserve(bytes); }
  // Empties the header and keeps its records in `storage`, whose room is reused.
  void reuse(std::string&& storage) {
    fields_ = std::move(storage);
    clear();
  }
  // The string that held the records, for a later reuse; the header is left empty.
  std::string releaseStorage() {
    std::string storage = std::move(fields_);
    clear();
    return storage;
  }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const;

  // The most records a header keeps the places of.
  static constexpr std::size_t kPlacedRecords = 16;
  // While every record is placed (only set, add and del wrote, and they are few): the fields
  // written to out, which has room for kPlacedRecords, and their number. Nothing otherwise,
  // and the caller reads them by iterating.
  std::optional<std::size_t> placedFields(Field* out) const;

  // Whether every stored name is known to be a token, so that a writer need not check each
  // one: true while only set and add have written.
  bool namesAreTokens() const { return namesKnown_ && namesAllTokens_; }

  Iterator begin() const { return {fields_, 0}; }
  Iterator end() const { return {fields_, fields_.size()}; }

  // The "Name:value\n" records themselves, for the request parser, which builds them in
  // place as the bytes arrive.
  std::string& records() {
    namesKnown_ = false;  // whoever writes here keeps no account of the names
    placesValid_ = false;
    return fields_;
  }
  const std::string& records() const { return fields_; }

 private:
  // Where the first record of the stored name `name` at or after `from` begins.
  std::size_t locate(std::string_view name, std::size_t from) const;
  std::string_view valueAt(std::size_t at, std::size_t nameSize) const;
  // The first value of the stored name `stored`.
  std::optional<std::string_view> findStored(std::string_view stored) const;
  // Removes every record of the stored name `name`.
  void eraseRecords(std::string_view name);
  // Appends the record "name:value\n" and keeps its place.
  std::size_t appendPlaced(std::string_view name, std::string_view value);

  // Where a record's name ends and its line ends; it starts after the line before it.
  struct Place {
    std::uint32_t colon;
    std::uint32_t lineEnd;
  };
  std::size_t placeStart(std::size_t i) const { return i == 0 ? 0 : places_[i - 1].lineEnd + 1; }
  std::string_view placedValue(std::size_t i) const {
    std::size_t from = places_[i].colon + 1;
    return {fields_.data() + from, places_[i].lineEnd - from};
  }
  // The first placed record at or after slot i with the stored name `name`, or placed_.
  std::size_t placedSlot(std::string_view name, std::size_t i) const;
  void erasePlaced(std::string_view name);

  // A bit for a stored name: a small hash of its first byte and its length.
  static std::uint64_t nameBit(std::string_view stored) {
    unsigned first = stored.empty() ? 0 : static_cast<unsigned char>(stored[0]);
    return std::uint64_t{1} << ((first + stored.size() * 7) % 64);
  }
  bool mayHold(std::string_view stored) const {
    return !namesKnown_ || (namesSeen_ & nameBit(stored)) != 0;
  }

  std::string fields_;
  // The bits of every name stored through set and add. Most names a reply sets are new, and
  // a clear bit says so without a search. They say nothing once records() has handed out the
  // string to write into.
  std::uint64_t namesSeen_ = 0;
  bool namesKnown_ = true;
  // No name stored through set and add is a non-token (one with a space, say).
  bool namesAllTokens_ = true;
  // The places of the first placed_ records, which are all of them while placesValid_: a
  // reply's fields and lookups in them need no scan for colons and line ends.
  bool placesValid_ = true;
  std::uint8_t placed_ = 0;
  std::array<Place, kPlacedRecords> places_{};
};

// Fields that a program sets together on many replies, put in form once. A header that holds
// none of their names takes them all in one copy of their records.
class FieldBlock {
 public:
  struct Entry {
    FieldName name;
    std::string_view value;
  };
  // A field as a reply head writes it: "Name: value\r\n".
  struct Line {
    std::uint64_t key;  // the name's
    std::string_view name;
    std::string_view value;
    std::string_view text;
  };
  FieldBlock(std::initializer_list<Entry> entries);
  // The views below point into the block's own records.
  FieldBlock(const FieldBlock&) = delete;
  FieldBlock& operator=(const FieldBlock&) = delete;

  // The fields a head writes, in the order it writes them, back to back in one text. A name
  // that is no token is left out, as the response writer leaves it out.
  std::span<const Line> lines() const { return lines_; }
  std::string_view text() const { return text_; }
  // Whether the block holds a field that frames the reply or that the server adds itself
  // (a FramingField).
  bool framesReply() const { return framesReply_; }

 private:
  friend class Header;
  std::vector<std::pair<std::string, std::string>> given_;  // as the program wrote them
  Header fields_;                                           // as a header stores them
  std::string text_;
  std::vector<Line> lines_;
  bool framesReply_ = false;
};

}  // namespace ombrix::httpserver
