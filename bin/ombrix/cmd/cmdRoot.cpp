/*
 * Connects the command tree to the process: the tree is built once, run on the process arguments
 * with the process streams, and a returned error becomes an exit status.
 */
#include "bin/ombrix/cmd/cmdRoot.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bin/ombrix/cmd/cmdHttp/cmdHttp.hpp"
#include "pkg/cli/execute.hpp"
#include "pkg/cli/io.hpp"
#include "pkg/cli/process_arguments.hpp"

namespace ombrix::cmd {

namespace {

constexpr int kParseErrorStatus = 1;

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>();
  root->Use = "ombrix";
  root->Short = "ombrix";
  root->Long = "ombrix";
  // The empty action makes Runnable() true for the root.
  root->Run = [](cli::Command&, const cli::Args&, cli::Io&) -> cli::Result<void> { return {}; };
  root->AddCommand(cmdHttp::NewHttpCommand());
  return root;
}

void Execute() {
  // Static, so later calls reuse the tree built by the first.
  static std::unique_ptr<cli::Command> root = NewRootCommand();
  cli::Io io = cli::ProcessIo();
  auto result = cli::Execute(*root, cli::ProcessArguments(), io);
  if (result) return;
  (void)cli::WriteAll(STDOUT_FILENO, "/dev/stdout", result.error().text + "\n");
  std::exit(kParseErrorStatus);
}

}  // namespace ombrix::cmd
