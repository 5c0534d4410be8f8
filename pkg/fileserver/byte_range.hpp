#pragma once
// Byte ranges of the "bytes" range unit (RFC 9110 section 14).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::fileserver {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  syntax,     // not of the accepted form
  noOverlap,  // every element lies beyond the end of the content
};

// Parses a Range value against a content size. Ranges come back in the order written,
// neither sorted nor merged; an empty value (or "bytes=" alone) gives none.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view value,
                                                             std::int64_t size);
// The same into `ranges`, emptied first: a caller that keeps the vector keeps its room.
std::expected<void, RangeError> parseRangeInto(std::string_view value, std::int64_t size,
                                               std::vector<ByteRange>& ranges);

// True when the ranges together ask for more bytes than the content has.
bool rangesExceedSize(const std::vector<ByteRange>& ranges, std::int64_t size);

// "bytes START-END/SIZE", written in place: a reply's Content-Range and each part's header
// take it without an allocation.
class ContentRange {
 public:
  static constexpr std::size_t kMaxSize = 6 + 3 * 20 + 2;  // "bytes ", 3 numbers, "-", "/"

  ContentRange(const ByteRange& range, std::int64_t size)
      : length_(static_cast<std::size_t>(write(text_, range, size) - text_)) {}
  std::string_view text() const { return {text_, length_}; }
  // Writes the value at `at`, which has room for kMaxSize bytes; answers its end.
  static char* write(char* at, const ByteRange& range, std::int64_t size);

 private:
  char text_[kMaxSize];
  std::size_t length_;
};

}  // namespace ombrix::fileserver
