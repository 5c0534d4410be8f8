#pragma once
// The words the process was started with, as the parser takes them.
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::cli {

// The process's arguments after the program name, read from /proc/self/cmdline (empty when
// it cannot be read).
std::vector<std::string> ProcessArguments();

// The words of a command line as the kernel keeps it (each one NUL-terminated, the last
// terminator possibly missing), without the first word, the program name.
std::vector<std::string> WordsAfterProgramName(std::string_view cmdline);

}  // namespace ombrix::cli
