#pragma once
// Seconds from request parameters as nanosecond durations. Values past what a 64-bit
// nanosecond count holds saturate instead of wrapping into the past.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ombrix::cpprof {

inline std::chrono::nanoseconds secondsToNanos(std::int64_t seconds) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > kMax / kNanosPerSecond) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(seconds * kNanosPerSecond);
}

// Truncated to whole nanoseconds.
inline std::chrono::nanoseconds fractionalSecondsToNanos(double seconds) {
  const double nanos = std::trunc(seconds * 1e9);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (nanos >= 9223372036854775808.0) {
    return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace ombrix::cpprof
