#pragma once
// Reads a small text file line by line, for the system's media tables.
#include <functional>
#include <string_view>

namespace ombrix::fileserver {

// Longest line we accept in a table file. A longer line ends the reading of that file;
// the lines before it still count.
inline constexpr std::size_t kMaxTableLine = 64 * 1024;

// Calls onLine for each line of the file, without its line feed and a carriage return
// before it. Returns false when the file cannot be opened. A read error or an overlong
// line ends the reading quietly.
bool forEachLine(const char* path, const std::function<void(std::string_view)>& onLine);

}  // namespace ombrix::fileserver
