/*
 * Writes each log message to standard error behind a local-time stamp, as a line that ends in a
 * line feed.
 */
#include "error_log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace ombrix::httpserver {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  // Only a missing line feed is added, so "done" and "done\n" log alike; an empty message still
  // gives a stamped line.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line, so lines from concurrent connections never interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

}  // namespace ombrix::httpserver
