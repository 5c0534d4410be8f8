#pragma once
// Parser failures travel as values; the text is what the user reads after "Error: ".
#include <expected>
#include <string>

namespace ombrix::cli {

struct Error {
  std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace ombrix::cli
