#pragma once
// A tree shaped like the program's own (root "ombrix", "http" with --noauth and --path),
// and a way to run the parser on it with captured streams.
#include <memory>
#include <string>
#include <vector>

#include "pkg/cli/command.hpp"

namespace ombrix::cli::testing {

struct ParserRun {
  std::string out;
  std::string err;
  bool ok = false;
  std::string errorText;
};

struct Tree {
  std::unique_ptr<Command> root;
  bool noauth = false;
  std::string path;
};

// Builds the tree in place (the flags point into it).
void BuildTree(Tree& tree);

// Runs a fresh tree; env lists NAME=VALUE pairs that the parser sees.
ParserRun RunParser(const std::vector<std::string>& words,
                    const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace ombrix::cli::testing
