#include "pkg/fileserver/byte_range.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "pkg/httpserver/blanks.hpp"

namespace ombrix::fileserver {
namespace {

using httpserver::isBlankOrLineEnd;

constexpr std::string_view kUnitPrefix = "bytes=";

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the list after "bytes=" in one pass: each byte is looked at once, and each number is
// read as its digits go by.
class ListReader {
 public:
  explicit ListReader(std::string_view list) : at_(list.data()), end_(list.data() + list.size()) {}

  // Blanks and line ends may stand around every element and around its dash.
  void skipBlanks() {
    while (at_ != end_ && isBlankOrLineEnd(*at_)) ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool atElementEnd() const { return at_ == end_ || *at_ == ','; }
  // Past whatever is left of the element, which is not read.
  void skipElement() {
    while (!atElementEnd()) ++at_;
  }

  // A decimal number that fits in 63 bits, with an optional leading "+". Any number of
  // leading zeros is fine.
  std::optional<std::int64_t> offset() {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    take('+');
    if (at_ == end_ || !isDigit(*at_)) return std::nullopt;
    // Up to kMax / 10 one more digit keeps the value below 2^64; past it, any digit passes kMax.
    std::uint64_t value = 0;
    for (; at_ != end_; ++at_) {
      unsigned digit = static_cast<unsigned char>(*at_) - unsigned{'0'};
      if (digit > 9) break;
      if (value > kMax / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    if (value > kMax) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }

 private:
  const char* at_;
  const char* end_;
};

// One element of the list, read from its first byte (neither blank nor a comma) to the comma
// or the end after it. Gives the range, nothing when it does not overlap, or an error.
std::expected<std::optional<ByteRange>, RangeError> parseElement(ListReader& in,
                                                                 std::int64_t size) {
  constexpr auto kSyntax = std::unexpected(RangeError::syntax);
  if (in.take('-')) {
    // "-N": the last N bytes.
    in.skipBlanks();
    std::optional<std::int64_t> suffix = in.offset();
    in.skipBlanks();
    if (!suffix || !in.atElementEnd()) return kSyntax;
    std::int64_t n = std::min(*suffix, size);
    if (n == 0) return std::nullopt;
    return ByteRange{size - n, n};
  }

  std::optional<std::int64_t> start = in.offset();
  in.skipBlanks();
  if (!start || !in.take('-')) return kSyntax;
  if (*start >= size) {
    // Beyond the content, whatever follows the dash.
    in.skipElement();
    return std::nullopt;
  }
  in.skipBlanks();
  if (in.atElementEnd()) return ByteRange{*start, size - *start};
  std::optional<std::int64_t> end = in.offset();
  in.skipBlanks();
  if (!end || !in.atElementEnd() || *end < *start) return kSyntax;
  std::int64_t clampedEnd = std::min(*end, size - 1);
  return ByteRange{*start, clampedEnd - *start + 1};
}

}  // namespace

std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view value,
                                                             std::int64_t size) {
  std::vector<ByteRange> ranges;
  auto parsed = parseRangeInto(value, size, ranges);
  if (!parsed) return std::unexpected(parsed.error());
  return ranges;
}

std::expected<void, RangeError> parseRangeInto(std::string_view value, std::int64_t size,
                                               std::vector<ByteRange>& ranges) {
  ranges.clear();
  if (value.empty()) return {};
  if (!value.starts_with(kUnitPrefix)) return std::unexpected(RangeError::syntax);
  ListReader in(value.substr(kUnitPrefix.size()));
  bool skippedNoOverlap = false;
  for (;;) {
    in.skipBlanks();
    if (!in.atElementEnd()) {
      auto parsed = parseElement(in, size);
      if (!parsed) return std::unexpected(parsed.error());
      if (*parsed) {
        ranges.push_back(**parsed);
      } else {
        skippedNoOverlap = true;
      }
    }
    if (!in.take(',')) break;
  }
  if (skippedNoOverlap && ranges.empty()) return std::unexpected(RangeError::noOverlap);
  return {};
}

bool rangesExceedSize(const std::vector<ByteRange>& ranges, std::int64_t size) {
  // Stops as soon as the sum passes the size, so it cannot overflow.
  std::int64_t total = 0;
  for (const ByteRange& range : ranges) {
    // Overlapping ranges count in full: for 100 bytes, "0-99,0-0" reaches 100 and then 1 exceeds
    // the 0 left.
    if (range.length > size - total) return true;
    total += range.length;
  }
  return false;
}

char* ContentRange::write(char* at, const ByteRange& range, std::int64_t size) {
  char* const end = at + kMaxSize;
  at = std::copy_n("bytes ", 6, at);
  at = std::to_chars(at, end, range.start).ptr;
  *at++ = '-';
  at = std::to_chars(at, end, range.start + range.length - 1).ptr;
  *at++ = '/';
  return std::to_chars(at, end, size).ptr;
}

}  // namespace ombrix::fileserver
