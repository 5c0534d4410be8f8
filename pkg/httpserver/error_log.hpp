#pragma once
// The server's error log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS message".
#include <string_view>

namespace ombrix::httpserver {

void logLine(std::string_view message);

}  // namespace ombrix::httpserver
