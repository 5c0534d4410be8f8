#pragma once
// One run of the parser over a command tree: add the help and completion commands, find the
// command the words name, parse its flags, then show help or call its run action.
#include <string>
#include <vector>

#include "pkg/cli/command.hpp"
#include "pkg/cli/error.hpp"
#include "pkg/cli/io.hpp"

namespace ombrix::cli {

// The prefix of every error line the parser prints.
constexpr const char* kErrorPrefix = "Error:";

// Runs the tree on the words after the program name. The parser prints its own error lines
// and usage texts on io.err; the error is handed back for the caller's last word.
Result<void> Execute(Command& root, const std::vector<std::string>& words, Io& io);

}  // namespace ombrix::cli
