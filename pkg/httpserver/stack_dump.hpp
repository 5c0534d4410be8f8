#pragma once
// A readable dump of the calling thread's stack, for the log line of a failed handler.
#include <cstddef>
#include <string>

namespace ombrix::httpserver {

inline constexpr std::size_t kMaxStackDump = 64 * 1024;

std::string stackDump(std::size_t maxBytes);

}  // namespace ombrix::httpserver
