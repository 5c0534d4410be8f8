#pragma once
// The shape of glibc's malloc chunks that the block lists rely on: chunks come in steps of
// 16 bytes, 8 of which malloc keeps for itself, so a request for n bytes gets room for the
// least 16k - 8 that holds it (and at least 24). The build runs chunk_geometry_check.cpp
// against the C library before it lets the lists keep blocks (CMakeLists.txt).
#include <cstddef>

namespace ombrix::threadblocks {

inline constexpr std::size_t kStep = 16;
inline constexpr std::size_t kOverhead = 8;
inline constexpr std::size_t kClasses = 128;  // room for up to 2 KiB - 8
inline constexpr std::size_t kLargest = kClasses * kStep - kOverhead;

// The room of size class k.
constexpr std::size_t roomOf(std::size_t k) {
  return k * kStep - kOverhead;
}
// The class whose room is the least that holds `size` bytes (at least class 2).
constexpr std::size_t classFor(std::size_t size) {
  std::size_t k = (size + kOverhead + kStep - 1) / kStep;
  return k < 2 ? 2 : k;
}
// The largest class whose room fits in `usable` bytes.
constexpr std::size_t classWithin(std::size_t usable) {
  return (usable + kOverhead) / kStep;
}

}  // namespace ombrix::threadblocks
