// Every range the parser returns lies inside the content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pkg/fileserver/byte_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  std::int64_t contentSize;
  std::memcpy(&contentSize, data, 8);
  // Maps negatives onto 0..INT64_MAX: -1 becomes 0 and INT64_MIN becomes INT64_MAX, where plain
  // negation would overflow.
  if (contentSize < 0) contentSize = -(contentSize + 1);
  std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
  auto ranges = ombrix::fileserver::parseRange(value, contentSize);
  if (!ranges) return 0;
  for (const auto& r : *ranges) {
    if (r.start < 0 || r.length < 0 || r.start > contentSize) std::abort();
    // Subtracting cannot overflow, as start + length could; the check above has already ensured
    // start <= contentSize.
    if (r.length > contentSize - r.start) std::abort();
  }
  (void)ombrix::fileserver::rangesExceedSize(*ranges, contentSize);
  return 0;
}
