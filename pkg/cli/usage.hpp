#pragma once
// Help and usage texts, in one fixed layout for every command.
#include <string>

#include "pkg/cli/command.hpp"

namespace ombrix::cli {

// The command-name column in listings is never narrower than this.
constexpr std::size_t kMinNameColumn = 11;

// Usage line(s), aliases, available commands, flags and the "Use ..." hint.
std::string UsageText(const Command& cmd);

// The long (or short) text, an empty line, then the usage text.
std::string HelpText(const Command& cmd);

}  // namespace ombrix::cli
