#pragma once
// The parser's view of the outside world: two output streams and the environment. The
// program uses the process's own; tests capture them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/cli/error.hpp"

namespace ombrix::cli {

struct Io {
  // Each call writes one piece in full; the error names what failed.
  std::function<Result<void>(std::string_view)> out;
  std::function<Result<void>(std::string_view)> err;
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// Standard output, standard error and the process environment, unbuffered.
Io ProcessIo();

// Writes all of the bytes to the file descriptor, retrying after interrupts. The error
// reads "write NAME: reason".
Result<void> WriteAll(int fd, std::string_view name, std::string_view bytes);

}  // namespace ombrix::cli
