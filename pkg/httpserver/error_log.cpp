#include "error_log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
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

void loadLocalTimeZone() {
  // Once per process: servers that start together (in tests) would otherwise each reread it
  // at the same time, under a lock of the C library's own that the thread sanitizer cannot
  // see.
  static std::once_flag loaded;
  std::call_once(loaded, [] { ::tzset(); });
}

}  // namespace ombrix::httpserver
