#include "bin/ombrix/cmd/cmdRoot.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bin/ombrix/cmd/cmdHttp/cmdHttp.hpp"
#include "pkg/cli/execute.hpp"
#include "pkg/cli/io.hpp"
#include "pkg/cpprof/proc_maps.hpp"

namespace ombrix::cmd {

namespace {

constexpr int kParseErrorStatus = 1;

// The process arguments after the program name. The kernel keeps them NUL-terminated, one
// after the other, in /proc/self/cmdline.
std::vector<std::string> processArguments() {
  // Read with plain system calls: a file stream would set up the C++ locale machinery, which
  // every start would pay for in time and fresh pages.
  const std::string all = cpprof::readProcFile("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      words.push_back(all.substr(start));
      break;
    }
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>();
  root->Use = "ombrix";
  root->Short = "ombrix";
  root->Long = "ombrix";
  root->Run = [](cli::Command&, const cli::Args&, cli::Io&) -> cli::Result<void> { return {}; };
  root->AddCommand(cmdHttp::NewHttpCommand());
  return root;
}

void Execute() {
  static std::unique_ptr<cli::Command> root = NewRootCommand();
  cli::Io io = cli::ProcessIo();
  auto result = cli::Execute(*root, processArguments(), io);
  if (result) return;
  (void)cli::WriteAll(STDOUT_FILENO, "/dev/stdout", result.error().text + "\n");
  std::exit(kParseErrorStatus);
}

}  // namespace ombrix::cmd
