/*
 * Extends the caller's tree first, then has FindCommand pick one command and passes the remaining
 * words to executeCommand. A failed find prints a hint line and a failed run prints the usage
 * text, both on io.err after the error line. Help is not an error: it goes to io.out and the call
 * succeeds.
 */
#include "pkg/cli/execute.hpp"

#include "pkg/cli/complete_request.hpp"
#include "pkg/cli/completion_command.hpp"
#include "pkg/cli/find.hpp"
#include "pkg/cli/help_command.hpp"
#include "pkg/cli/usage.hpp"

namespace ombrix::cli {

namespace {

enum class Outcome { Ran, ShowHelp };

// Flags, help switch, argument rule, run action, in that order.
Result<Outcome> executeCommand(Command& cmd, const std::vector<std::string>& words, Io& io) {
  // Has to come before Parse, which would otherwise reject --help as unknown.
  cmd.InitHelpFlag();
  if (!cmd.DisableFlagParsing) {
    if (auto parsed = cmd.Flags().Parse(words); !parsed) return std::unexpected(parsed.error());
  }
  const Flag* help = cmd.Flags().Lookup("help");
  // Read only after the whole parse succeeded, so --help --bogus is an error.
  if (help && help->boolCell && *help->boolCell) return Outcome::ShowHelp;
  if (!cmd.Runnable()) return Outcome::ShowHelp;
  // With flag parsing off, the rule and the action get the words unsplit, dashes included.
  const auto& positional = cmd.DisableFlagParsing ? words : cmd.Flags().Args();
  if (cmd.ArgsRule) {
    if (auto valid = cmd.ArgsRule(cmd, positional); !valid) return std::unexpected(valid.error());
  }
  if (auto ran = cmd.Run(cmd, positional, io); !ran) return std::unexpected(ran.error());
  return Outcome::Ran;
}

}  // namespace

Result<void> Execute(Command& root, const std::vector<std::string>& words, Io& io) {
  if (root.HasSubCommands()) AddHelpCommand(root);
  AddCompletionCommand(root);
  AddCompleteRequestCommand(root, words);

  Found found = FindCommand(root, words);
  if (found.error) {
    (void)io.err(std::string(kErrorPrefix) + " " + found.error->text + "\n");
    (void)io.err("Run '" + found.command->CommandPath() + " --help' for usage.\n");
    return std::unexpected(*found.error);
  }
  Command& cmd = *found.command;
  auto outcome = executeCommand(cmd, found.rest, io);
  if (!outcome) {
    (void)io.err(std::string(kErrorPrefix) + " " + outcome.error().text + "\n");
    (void)io.err(UsageText(cmd) + "\n");
    return std::unexpected(outcome.error());
  }
  if (*outcome == Outcome::ShowHelp) (void)io.out(HelpText(cmd));
  return {};
}

}  // namespace ombrix::cli
