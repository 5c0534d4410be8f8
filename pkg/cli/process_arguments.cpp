#include "pkg/cli/process_arguments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ombrix::cli {
namespace {

// Read with plain system calls: a file stream would set up the C++ locale machinery, which
// every start would pay for in time and fresh pages.
std::string readCommandLine() {
  std::string text;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::size_t filled = 0;
  for (ssize_t got = 1; got != 0;) {
    text.resize(filled + 4096);
    got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR)
      got = 1;
    else if (got < 0)
      break;
    else
      filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(filled);
  return text;
}

}  // namespace

std::vector<std::string> WordsAfterProgramName(std::string_view cmdline) {
  std::vector<std::string> words;
  bool programName = true;
  while (!cmdline.empty()) {
    const std::size_t end = cmdline.find('\0');
    if (!programName) words.emplace_back(cmdline.substr(0, end));
    programName = false;
    cmdline.remove_prefix(end == std::string_view::npos ? cmdline.size() : end + 1);
  }
  return words;
}

std::vector<std::string> ProcessArguments() {
  return WordsAfterProgramName(readCommandLine());
}

}  // namespace ombrix::cli
