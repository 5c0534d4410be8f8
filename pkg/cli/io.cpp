/*
 * Connects the parser's output and environment lookups to the running process. ProcessIo fills an
 * Io whose two output callbacks go through WriteAll, which loops until the bytes are written or an
 * error ends it.
 */
#include "pkg/cli/io.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ombrix::cli {

namespace {

// System reasons read in lower case inside our messages ("no space left on device").
std::string reasonText(int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view name, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that arrives before any byte is written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return Fail("write " + std::string(name) + ": " + reasonText(errno));
    }
    // write may accept fewer bytes than offered: after 3 of 10, the next round offers the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Io ProcessIo() {
  Io io;
  io.out = [](std::string_view s) { return WriteAll(STDOUT_FILENO, "/dev/stdout", s); };
  io.err = [](std::string_view s) { return WriteAll(STDERR_FILENO, "/dev/stderr", s); };
  io.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt, while one set to nothing gives an empty text.
    if (!value) return std::nullopt;
    return std::string(value);
  };
  return io;
}

}  // namespace ombrix::cli
