/*
 * Makes the framing of a multipart byte-range body: a random boundary, the header before a part
 * and the closing line. The body length is summed from these same strings and the range lengths,
 * so it holds only if the body is sent with them, in the same part order.
 */
#include "pkg/fileserver/multipart.hpp"

#include <array>
#include <cerrno>

#include "pkg/fileserver/secure_random.hpp"

namespace ombrix::fileserver {

std::expected<std::string, int> newBoundary() {
  std::array<unsigned char, kBoundaryRandomBytes> random{};
  // Without secure bytes there is no boundary: the caller answers with an error rather than
  // risk a boundary that a part's bytes could contain.
  if (auto ok = fillSecureRandom(random); !ok) {
    return std::unexpected(ok.error().errnum != 0 ? ok.error().errnum : EIO);
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * random.size());
  for (unsigned char b : random) {
    // The high half of the byte comes first: 0xA7 becomes "a7".
    boundary.push_back(kHex[b >> 4]);
    boundary.push_back(kHex[b & 0x0F]);
  }
  return boundary;
}

std::string MultipartLayout::partHeader(std::size_t index, const ByteRange& range) const {
  std::string out = index == 0 ? "--" : "\r\n--";
  out += boundary_;
  out += "\r\nContent-Range: ";
  out += ContentRange(range, size_).text();
  out += "\r\nContent-Type: ";
  out += contentType_;
  out += "\r\n\r\n";
  return out;
}

std::string MultipartLayout::closing() const {
  return "\r\n--" + boundary_ + "--\r\n";
}

std::int64_t MultipartLayout::bodyLength(const std::vector<ByteRange>& ranges) const {
  std::int64_t length = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The index matters to the length: the header of part 0 lacks the leading line break and is
    // two bytes shorter.
    length += static_cast<std::int64_t>(partHeader(i, ranges[i]).size()) + ranges[i].length;
  }
  return length + static_cast<std::int64_t>(closing().size());
}

}  // namespace ombrix::fileserver
