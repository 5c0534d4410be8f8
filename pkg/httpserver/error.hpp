#pragma once
// Errors travel as values: an Error carries the text that replies and logs show.
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>

namespace ombrix::httpserver {

struct Error {
  std::string text;
  int errnum = 0;  // the system's errno when the error came from a system call, else 0

  static Error fromErrno(int e) { return Error{std::strerror(e), e}; }
  static Error fromCode(const std::error_code& ec) { return Error{ec.message(), ec.value()}; }
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace ombrix::httpserver
