#pragma once
// HTTP dates in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters).
#include <ctime>
#include <string>

namespace ombrix::httpserver {

std::string formatHttpDate(std::time_t t);
// Writes the 29 characters into out (no terminator).
void formatHttpDate(std::time_t t, char* out);
// The current second as an HTTP date, formatted once per second per thread.
const std::string& currentHttpDate();

}  // namespace ombrix::httpserver
