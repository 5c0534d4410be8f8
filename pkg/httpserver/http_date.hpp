#pragma once
// HTTP dates in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters).
#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::httpserver {

inline constexpr std::size_t kHttpDateSize = 29;

std::string formatHttpDate(std::time_t t);
// Writes the 29 characters into out (no terminator).
void formatHttpDate(std::time_t t, char* out);
// The current second as an HTTP date, formatted once per second per thread.
std::string_view currentHttpDate();
// The same second's Date field line, "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n": a head
// copies it whole.
inline constexpr std::size_t kDateLineSize = 6 + kHttpDateSize + 2;
std::span<const char, kDateLineSize> currentDateLine();

}  // namespace ombrix::httpserver
