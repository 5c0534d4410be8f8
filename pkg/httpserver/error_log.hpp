#pragma once
// The server's error log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS message".
#include <string_view>

namespace ombrix::httpserver {

void logLine(std::string_view message);

// Reads the local time zone (TZ, else /etc/localtime) for the log's time stamps, once per
// process. Called before serving: the C library reads the zone file on its first use and
// keeps UTC for the life of the process if that read fails, and the first line may well
// come when no descriptor is free ("too many open files").
void loadLocalTimeZone();

}  // namespace ombrix::httpserver
