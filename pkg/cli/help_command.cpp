/*
 * Builds the help command and the two callbacks behind it. AddHelpCommand puts showHelp and
 * completeTopic into a new command and registers it with the root; when called, both resolve the
 * typed words from the root with FindCommand, one to print help, the other to offer subcommand
 * names.
 */
#include "pkg/cli/help_command.hpp"

#include "pkg/cli/find.hpp"
#include "pkg/cli/quote.hpp"
#include "pkg/cli/usage.hpp"

namespace ombrix::cli {

namespace {

Result<void> showHelp(Command& help, const Args& topic, Io& io) {
  Command& root = help.Root();
  Found found = FindCommand(root, topic);
  if (found.error) {
    // An unknown topic is not a failure: say so and show what there is.
    (void)io.err("Unknown help topic " + QuoteBackquotedList(topic) + "\n");
    (void)io.err(UsageText(root));
    return {};
  }
  // Done before HelpText runs, so that the flag is already defined when the text is built.
  found.command->InitHelpFlag();
  (void)io.out(HelpText(*found.command));
  return {};
}

// Names of the subcommands of the command the words name.
Completions completeTopic(Command& help, const Args& words, const std::string& partial) {
  Completions result{{}, directive::kNoFileComp};
  Found found = FindCommand(help.Root(), words);
  if (found.error) return result;
  for (Command* child : found.command->SortedCommands()) {
    // The help command is offered even when IsAvailable is false for it.
    if (!child->IsAvailable() && child != found.command->HelpCommand()) continue;
    if (child->Name().starts_with(partial)) {
      // The tab separates the name from its description; the completion scripts split there.
      result.candidates.push_back(child->Name() + "\t" + child->Short);
    }
  }
  return result;
}

}  // namespace

void AddHelpCommand(Command& root) {
  // Removing the earlier command first keeps a repeated call from leaving two.
  if (Command* old = root.HelpCommand()) root.RemoveCommand(old);
  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = "Help provides help for any command in the application.\nSimply type " +
               root.Name() + " help [path to command] for full details.";
  help->Run = showHelp;
  help->ValidArgsFunction = completeTopic;
  // The move empties the local pointer, so the root is given the reference that AddCommand
  // returns.
  root.SetHelpCommand(&root.AddCommand(std::move(help)));
}

}  // namespace ombrix::cli
