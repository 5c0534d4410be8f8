#pragma once
// The command record and the command tree: names, paths, parents and subcommands.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cli/completion_types.hpp"
#include "pkg/cli/error.hpp"
#include "pkg/cli/flag.hpp"
#include "pkg/cli/io.hpp"

namespace ombrix::cli {

class Command;
using Args = std::vector<std::string>;

// What a run action gets besides the command: its positional words and the streams.
using RunFn = std::function<Result<void>(Command&, const Args&, Io&)>;
// A check of the positional words.
using ArgRule = std::function<Result<void>(const Command&, const Args&)>;
// Candidates for the word under the cursor when it is an argument of the command.
using CompleteFn = std::function<Completions(Command&, const Args&, const std::string&)>;

class Command {
 public:
  std::string Use;    // name, optionally followed by a space and an argument hint
  std::string Short;  // one line, for command listings
  std::string Long;   // the description in help texts
  std::vector<std::string> Aliases;
  RunFn Run;
  ArgRule ArgsRule;
  CompleteFn ValidArgsFunction;
  bool Hidden = false;
  bool DisableFlagsInUseLine = false;
  bool DisableFlagParsing = false;

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  Command& AddCommand(std::unique_ptr<Command> child);
  // Takes a subcommand out of the tree and hands it back.
  std::unique_ptr<Command> RemoveCommand(const Command* child);
  // Subcommands in the order they were added.
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // Subcommands in byte order of their names.
  std::vector<Command*> SortedCommands() const;
  void SortCommands();
  bool HasSubCommands() const { return !children_.empty(); }

  Command* Parent() const { return parent_; }
  Command& Root();
  std::string Name() const;
  bool HasAlias(const std::string& word) const;
  // The names from the root down, joined by single spaces.
  std::string CommandPath() const;
  // The parent's path, a space and the use text, and " [flags]" where it belongs.
  std::string UseLine() const;

  bool Runnable() const { return static_cast<bool>(Run); }
  // Listed, suggested and offered: not hidden, not the parent's help command, and either
  // runnable or a parent of an available command.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;

  // The help command the parser added to this command, if any.
  Command* HelpCommand() const { return helpCommand_; }
  void SetHelpCommand(Command* help) { helpCommand_ = help; }

  // The name or alias by which the command was found.
  const std::string& CalledAs() const { return calledAs_; }
  void SetCalledAs(std::string word) { calledAs_ = std::move(word); }

  // Adds the help switch (--help, -h when free) unless the command has one.
  void InitHelpFlag();

 private:
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Command* helpCommand_ = nullptr;
  FlagSet flags_;
  bool helpFlagValue_ = false;
  std::string calledAs_;
};

}  // namespace ombrix::cli
