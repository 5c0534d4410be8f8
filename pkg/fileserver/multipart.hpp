#pragma once
// The body of a multipart/byteranges reply (RFC 9110 section 14.6):
//
//   --BOUNDARY\r\n                         (later parts: \r\n--BOUNDARY\r\n)
//   Content-Range: bytes 0-0/10\r\n
//   Content-Type: text/plain; charset=utf-8\r\n
//   \r\n
//   <the range's bytes>
//   ...
//   \r\n--BOUNDARY--\r\n
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/fileserver/byte_range.hpp"

namespace ombrix::fileserver {

// Random bytes behind a boundary; written as twice as many lower-case hex digits.
inline constexpr std::size_t kBoundaryRandomBytes = 30;

// A fresh boundary from the system's secure random source, or the errno that stopped it.
std::expected<std::string, int> newBoundary();

class MultipartLayout {
 public:
  MultipartLayout(std::string boundary, std::string_view contentType, std::int64_t size)
      : boundary_(std::move(boundary)), contentType_(contentType), size_(size) {}

  // The delimiter and header lines that come before the bytes of part `index`.
  std::string partHeader(std::size_t index, const ByteRange& range) const;
  // The line after the last part.
  std::string closing() const;
  // The exact length of the whole body.
  std::int64_t bodyLength(const std::vector<ByteRange>& ranges) const;

  const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string contentType_;
  std::int64_t size_;
};

}  // namespace ombrix::fileserver
