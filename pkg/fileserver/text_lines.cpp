/*
 * Reads the file in blocks, gathers them in a string and passes complete lines to a callback, so
 * that a line split between two blocks still comes out whole. The view given to the callback
 * points into that string and holds only during the call.
 */
#include "pkg/fileserver/text_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ombrix::fileserver {
namespace {

constexpr std::size_t kReadBlock = 16 * 1024;

void emitLine(std::string_view line, const std::function<void(std::string_view)>& onLine) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine(line);
}

}  // namespace

bool forEachLine(const char* path, const std::function<void(std::string_view)>& onLine) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string pending;
  char block[kReadBlock];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file (or a read error, which keeps what was read): the last line may
      // lack its line feed.
      if (n == 0 && !pending.empty()) emitLine(pending, onLine);
      break;
    }
    pending.append(block, static_cast<std::size_t>(n));
    // Taken anew after each append, which may move the string's memory.
    std::string_view rest = pending;
    bool tooLong = false;
    for (std::size_t eol; !tooLong && (eol = rest.find('\n')) != std::string_view::npos;) {
      tooLong = eol > kMaxTableLine;
      if (!tooLong) emitLine(rest.substr(0, eol), onLine);
      rest.remove_prefix(eol + 1);
    }
    if (tooLong || rest.size() > kMaxTableLine) break;
    // Keeps just the unfinished line: after "ab", a line feed and "cd", the string holds "cd" and
    // the next block continues it.
    pending.erase(0, pending.size() - rest.size());
  }
  ::close(fd);
  return true;
}

}  // namespace ombrix::fileserver
