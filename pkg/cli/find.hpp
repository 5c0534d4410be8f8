#pragma once
// Finding the command that the words on a command line name.
//
// Words are scanned for command names from the left: "--" ends the scan, a flag that
// takes a value hides the word after it, other flags are skipped. While finding, a
// command's help switch does not exist yet, so "--help" and "-h" hide the next word too.
#include <optional>
#include <string>
#include <vector>

#include "pkg/cli/command.hpp"
#include "pkg/cli/error.hpp"

namespace ombrix::cli {

// The words that may name subcommands of cmd, in order.
std::vector<std::string> CandidateWords(const std::vector<std::string>& words, const Command& cmd);

struct Found {
  Command* command;               // where finding stopped, also on failure
  std::vector<std::string> rest;  // the words minus the command names
  std::optional<Error> error;
};

// Walks down from start by exact names and aliases. Fails with "unknown command" (and
// suggestions) when the root is reached with an unmatched word.
Found FindCommand(Command& start, const std::vector<std::string>& words);

}  // namespace ombrix::cli
