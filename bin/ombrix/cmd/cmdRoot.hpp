#pragma once
// The root command "ombrix" and the run of the command tree on the process arguments.
#include <memory>

#include "pkg/cli/command.hpp"

namespace ombrix::cmd {

// The tree: the root, which does nothing when run, and its subcommand "http".
std::unique_ptr<cli::Command> NewRootCommand();

// Runs the tree on the process arguments. Returns when the run succeeded; when the parser
// reports an error, prints its text and a line feed on standard output and ends the process
// with status 1.
void Execute();

}  // namespace ombrix::cmd
