#pragma once
// The "help [command]" command that the parser gives every tree with subcommands.
#include "pkg/cli/command.hpp"

namespace ombrix::cli {

// Appends a fresh help command to root as its last subcommand (replacing an earlier one).
void AddHelpCommand(Command& root);

}  // namespace ombrix::cli
