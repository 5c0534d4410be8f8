#pragma once
// Quoting of values inside parser messages: double-quoted texts with backslash escapes,
// single-quoted letters, and back-quoted word lists for help topics.
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::cli {

// The text in double quotes; quotes, backslashes and non-printable characters escaped,
// printable non-ASCII characters kept as they are.
std::string Quote(std::string_view s);

// One byte shown as a character in single quotes ('n', '\x00', '\'').
std::string QuoteChar(unsigned char c);

// The text in back quotes when that shows it unchanged, else as Quote does.
std::string QuoteBackquoted(std::string_view s);

// "[" + each word back-quoted, separated by single spaces + "]".
std::string QuoteBackquotedList(const std::vector<std::string>& words);

// "[" + the words separated by single spaces + "]", the words as they are.
std::string PlainList(const std::vector<std::string>& words);

}  // namespace ombrix::cli
