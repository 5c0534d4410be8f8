#pragma once
// Strict number parsing for query parameters and symbol-route words: the whole text must be
// the number, with no surrounding blanks.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrix::cpprof {

// Decimal, with an optional "+" or "-"; empty text, other bytes or overflow fail.
std::optional<std::int64_t> parseInt64(std::string_view s);

// A decimal or scientific floating-point number, "inf" and "nan" included.
std::optional<double> parseFloat(std::string_view s);

// Unsigned: decimal, "0x" hexadecimal, "0o" or leading-"0" octal, "0b" binary.
std::optional<std::uint64_t> parseUintAnyBase(std::string_view s);

}  // namespace ombrix::cpprof
