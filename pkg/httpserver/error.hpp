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

// The system's text for an errno, its first letter lower-cased to sit inside a sentence:
// "too many open files", as console lines and the error log show it.
inline std::string systemErrorText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace ombrix::httpserver
