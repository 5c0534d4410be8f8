#include "pkg/cli/test_tree.hpp"

#include "pkg/cli/execute.hpp"
#include "pkg/cli/quote.hpp"

namespace ombrix::cli::testing {

void BuildTree(Tree& tree) {
  tree.root = std::make_unique<Command>();
  tree.root->Use = "ombrix";
  tree.root->Short = "ombrix";
  tree.root->Long = "ombrix";
  tree.root->Run = [](Command&, const Args&, Io&) -> Result<void> { return {}; };
  auto http = std::make_unique<Command>();
  http->Use = "http";
  http->Short = "http";
  http->Long = "http";
  http->Flags().AddBool(&tree.noauth, "noauth", "n", false,
                        "diable auth with random username and password");
  http->Flags().AddString(&tree.path, "path", "p", ".", "path to serv as http root");
  tree.root->AddCommand(std::move(http));
}

ParserRun RunParser(const std::vector<std::string>& words,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  // The tree lives on the heap so that the http action can see the cells it filled.
  // The http action writes "http noauth=B path=P args=[...]" on standard output.
  auto tree = std::make_shared<Tree>();
  BuildTree(*tree);
  Command* http = tree->root->Commands().front().get();
  http->Run = [tree](Command&, const Args& args, Io& io) -> Result<void> {
    return io.out("http noauth=" + std::string(tree->noauth ? "true" : "false") +
                  " path=" + tree->path + " args=" + PlainList(args) + "\n");
  };
  ParserRun run;
  Io io;
  io.out = [&run](std::string_view s) -> Result<void> {
    run.out += s;
    return {};
  };
  io.err = [&run](std::string_view s) -> Result<void> {
    run.err += s;
    return {};
  };
  io.getenv = [env](const std::string& name) -> std::optional<std::string> {
    for (const auto& [key, value] : env) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  auto result = Execute(*tree->root, words, io);
  run.ok = result.has_value();
  if (!result) run.errorText = result.error().text;
  http->Run = nullptr;  // breaks the cycle between the tree and the action
  return run;
}

}  // namespace ombrix::cli::testing
