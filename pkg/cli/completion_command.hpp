#pragma once
// The "completion" command and its shell subcommands, which print completion scripts.
#include "pkg/cli/command.hpp"

namespace ombrix::cli {

// Appends "completion" to root unless a subcommand is already named or aliased so.
void AddCompletionCommand(Command& root);

// "unknown command %q for %q" for any word: commands that take no words.
Result<void> NoArgs(const Command& cmd, const Args& words);

// No candidates, and no file names either.
Completions NoFileCompletions(Command&, const Args&, const std::string&);

}  // namespace ombrix::cli
