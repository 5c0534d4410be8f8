#include "pkg/fileserver/byte_range.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "pkg/httpserver/blanks.hpp"

namespace ombrix::fileserver {
namespace {

using httpserver::isBlankOrLineEnd;
using httpserver::trimBlanks;

constexpr std::string_view kUnitPrefix = "bytes=";

// A decimal number that fits in 63 bits, with an optional leading "+".
std::optional<std::int64_t> parseOffset(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// One element of the list. Gives the range, nothing when it does not overlap, or an error.
std::expected<std::optional<ByteRange>, RangeError> parseElement(std::string_view element,
                                                                 std::int64_t size) {
  std::size_t dash = element.find('-');
  if (dash == std::string_view::npos) return std::unexpected(RangeError::syntax);
  std::string_view first = trimBlanks(element.substr(0, dash), isBlankOrLineEnd);
  std::string_view last = trimBlanks(element.substr(dash + 1), isBlankOrLineEnd);

  if (first.empty()) {
    // "-N": the last N bytes.
    if (last.empty() || last.front() == '-') return std::unexpected(RangeError::syntax);
    std::optional<std::int64_t> suffix = parseOffset(last);
    if (!suffix) return std::unexpected(RangeError::syntax);
    std::int64_t n = std::min(*suffix, size);
    if (n == 0) return std::nullopt;
    return ByteRange{size - n, n};
  }

  std::optional<std::int64_t> start = parseOffset(first);
  if (!start) return std::unexpected(RangeError::syntax);
  if (*start >= size) return std::nullopt;
  if (last.empty()) return ByteRange{*start, size - *start};
  std::optional<std::int64_t> end = parseOffset(last);
  if (!end || *end < *start) return std::unexpected(RangeError::syntax);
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
  std::string_view list = value.substr(kUnitPrefix.size());
  bool skippedNoOverlap = false;
  for (;;) {
    std::size_t comma = list.find(',');
    std::string_view element = trimBlanks(list.substr(0, comma), isBlankOrLineEnd);
    if (!element.empty()) {
      auto parsed = parseElement(element, size);
      if (!parsed) return std::unexpected(parsed.error());
      if (*parsed) {
        ranges.push_back(**parsed);
      } else {
        skippedNoOverlap = true;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (skippedNoOverlap && ranges.empty()) return std::unexpected(RangeError::noOverlap);
  return {};
}

bool rangesExceedSize(const std::vector<ByteRange>& ranges, std::int64_t size) {
  // Stops as soon as the sum passes the size, so it cannot overflow.
  std::int64_t total = 0;
  for (const ByteRange& range : ranges) {
    if (range.length > size - total) return true;
    total += range.length;
  }
  return false;
}

ContentRange::ContentRange(const ByteRange& range, std::int64_t size) {
  char* at = text_;
  char* const end = text_ + sizeof text_;
  auto put = [&](std::string_view s) { at = std::copy(s.begin(), s.end(), at); };
  auto number = [&](std::int64_t n) { at = std::to_chars(at, end, n).ptr; };
  put("bytes ");
  number(range.start);
  put("-");
  number(range.start + range.length - 1);
  put("/");
  number(size);
  length_ = static_cast<std::size_t>(at - text_);
}

}  // namespace ombrix::fileserver
