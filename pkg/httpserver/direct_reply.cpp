/*
 * Keeps a reply's header fields in two ordered runs: one borrowed block of prepared lines, and
 * parallel arrays of names with values and their keys. Setting, deleting and looking up by name
 * all find their slot through the same ordered search, so the arrays must stay sorted and shift
 * together. Framing fields are also noted apart as they change, which spares a search for them
 * later. Values are held as views, while the file's path and the digits of a length are stored in
 * the reply itself.
 */
#include "direct_reply.hpp"

#include <charconv>
#include <cstring>

namespace ombrix::httpserver {

// The slot may equal count_ or hold another name, so callers compare key and name before they use
// it.
std::size_t DirectReply::place(std::string_view name, std::uint64_t key) const {
  std::size_t i = 0;
  while (i < count_ && fieldNameBefore(keys_[i], named_[i].name, key, name)) ++i;
  return i;
}

bool DirectReply::setInPlace(std::string_view name, std::uint64_t key, std::string_view value) {
  const std::size_t at = place(name, key);
  namedBytes_ += lineSize(name, value);
  if (at < count_ && keys_[at] == key && named_[at].name == name) {
    named_[at].value = value;
    return true;
  }
  // Tested after the lookup, so a full reply still takes a new value for a name it has.
  if (count_ == kMaxFields) return false;
  // Moves from the end down, so no entry is overwritten before it is copied: B set among A, C, D
  // moves D to 3, then C to 2, and lands at 1.
  for (std::size_t i = count_; i > at; --i) {
    named_[i] = named_[i - 1];
    keys_[i] = keys_[i - 1];
  }
  named_[at] = {name, value};
  keys_[at] = key;
  ++count_;
  return true;
}

std::int64_t DirectReply::countIn(std::string_view value) {
  std::int64_t length = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  // The whole value must be digits: "12x" stops early and "-1" parses but is negative, so both
  // give -1.
  return ec == std::errc() && end == value.data() + value.size() && length >= 0 ? length : -1;
}

bool DirectReply::setContentLength(std::int64_t length) {
  constexpr FieldName kName = "Content-Length";
  const char* end =
      std::to_chars(lengthDigits_.data(), lengthDigits_.data() + lengthDigits_.size(), length).ptr;
  const std::string_view digits(lengthDigits_.data(),
                                static_cast<std::size_t>(end - lengthDigits_.data()));
  if (!put(kName.text(), kName.key(), digits)) return false;
  known_.contentLength = digits;
  declaredLength_ = length < 0 ? -1 : length;
  return true;
}

bool DirectReply::set(const FieldBlock& block) {
  // The block can be borrowed only while nothing is set, since a later one must replace earlier
  // values.
  if (block_ == nullptr && count_ == 0 && !block.framesReply()) {
    block_ = &block;
    return true;
  }
  // A second block, one after fields set by name, or one whose fields the framing reads:
  // its fields one by one.
  for (const FieldBlock::Line& f : block.lines())
    if (!set(f.name, f.value)) return false;
  return true;
}

bool DirectReply::inBlock(std::string_view name) const {
  if (!block_) return false;
  for (const FieldBlock::Line& f : block_->lines())
    if (f.name == name) return true;
  return false;
}

void DirectReply::del(FieldName field) {
  const std::string_view name = field.text();
  const FramingField framing = field.framing();
  known_.forget(framing);
  if (framing == FramingField::contentLength) declaredLength_ = -1;
  if (inBlock(name)) {
    // The block's fields become fields set by name, which can go one by one.
    const FieldBlock* block = std::exchange(block_, nullptr);
    for (const FieldBlock::Line& f : block->lines()) set(f.name, f.value);
  }
  const std::uint64_t key = field.key();
  const std::size_t at = place(name, key);
  if (at == count_ || keys_[at] != key || named_[at].name != name) return;
  for (std::size_t i = at + 1; i < count_; ++i) {
    named_[i - 1] = named_[i];
    keys_[i - 1] = keys_[i];
  }
  --count_;
}

bool DirectReply::has(std::string_view name) const {
  if (inBlock(name)) return true;
  const std::uint64_t key = fieldNameKey(name);
  const std::size_t at = place(name, key);
  return at < count_ && keys_[at] == key && named_[at].name == name;
}

// A path that is too long is refused before anything changes; 511 bytes is the longest that fits.
bool DirectReply::setFile(std::string_view path, int openFlags, DirectFileFacts facts,
                          std::int64_t offset, std::int64_t length) {
  // The path goes to the open with its terminating NUL.
  if (path.size() >= kPathRoom) return false;
  std::memcpy(path_.data(), path.data(), path.size());
  path_[path.size()] = '\0';
  pathSize_ = path.size();
  openFlags_ = openFlags;
  facts_ = facts;
  offset_ = offset;
  length_ = length;
  return true;
}

void DirectReply::sniffType(Sniffer sniff, std::size_t window, std::int64_t readLength) {
  sniff_ = sniff;
  sniffWindow_ = window;
  sniffRead_ = readLength;
}

}  // namespace ombrix::httpserver
