/*
 * Builds the "completion" command, with one subcommand per shell that prints that shell's script.
 * AddCompletionCommand assembles the commands and hands them to the root; shellCommand makes each
 * subcommand from a help text and a script function, so the shells differ only in what is passed
 * in. All four share one switch value, which the --no-descriptions flag writes and the Run
 * callback reads when the script is made.
 */
#include "pkg/cli/completion_command.hpp"

#include <memory>

#include "pkg/cli/quote.hpp"
#include "pkg/cli/scripts.hpp"

namespace ombrix::cli {

namespace {

using ScriptFn = std::string (*)(const std::string&, bool);

// p is the program's name, set into each command line so that the user can copy the lines as they
// stand. The other three help texts use it the same way.
std::string bashLong(const std::string& p) {
  return "Generate the autocompletion script for the bash shell.\n"
         "\n"
         "This script depends on the 'bash-completion' package; your operating system's\n"
         "package manager can install it if it is missing.\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\tsource <(" +
         p +
         " completion bash)\n"
         "\n"
         "To load completions for every new session, write the script once:\n"
         "\n"
         "#### Linux:\n"
         "\n"
         "\t" +
         p + " completion bash > /etc/bash_completion.d/" + p +
         "\n"
         "\n"
         "#### macOS:\n"
         "\n"
         "\t" +
         p + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + p +
         "\n"
         "\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// "${fpath[1]}" is plain text here and is expanded by zsh when the user runs the line. The script
// file is named "_" plus the program, the usual form for zsh completion functions.
std::string zshLong(const std::string& p) {
  return "Generate the autocompletion script for the zsh shell.\n"
         "\n"
         "Shell completion has to be switched on in zsh once. If it is not yet, append the\n"
         "line that does it to your ~/.zshrc:\n"
         "\n"
         "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\tsource <(" +
         p +
         " completion zsh)\n"
         "\n"
         "To load completions for every new session, write the script once into the first\n"
         "directory of zsh's function path:\n"
         "\n"
         "#### Linux:\n"
         "\n"
         "\t" +
         p + " completion zsh > \"${fpath[1]}/_" + p +
         "\"\n"
         "\n"
         "#### macOS:\n"
         "\n"
         "\t" +
         p + " completion zsh > $(brew --prefix)/share/zsh/site-functions/_" + p +
         "\n"
         "\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// fish loads completions on demand from a file named after the command, so the path ends in the
// program's name and ".fish".
std::string fishLong(const std::string& p) {
  return "Generate the autocompletion script for the fish shell.\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\t" +
         p +
         " completion fish | source\n"
         "\n"
         "To load completions for every new session, write the script once:\n"
         "\n"
         "\t" +
         p + " completion fish > ~/.config/fish/completions/" + p +
         ".fish\n"
         "\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// Out-String joins the output into one string, so that Invoke-Expression receives the script whole
// and not line by line.
std::string powershellLong(const std::string& p) {
  return "Generate the autocompletion script for powershell.\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\t" +
         p +
         " completion powershell | Out-String | Invoke-Expression\n"
         "\n"
         "To load completions for every new session, add the output of the command above\n"
         "to your PowerShell profile.\n";
}

std::unique_ptr<Command> shellCommand(const std::string& shell, std::string longText,
                                      ScriptFn script, bool flagsInUseLine,
                                      const std::shared_ptr<bool>& noDescriptions) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = shell;
  cmd->Short = "Generate the autocompletion script for " + shell;
  cmd->Long = std::move(longText);
  cmd->DisableFlagsInUseLine = !flagsInUseLine;
  cmd->ArgsRule = NoArgs;
  cmd->ValidArgsFunction = NoFileCompletions;
  // The flag gets a raw pointer and does not own the value. The Run callback below captures the
  // shared pointer, which keeps the value alive after AddCompletionCommand has returned.
  cmd->Flags().AddBool(noDescriptions.get(), "no-descriptions", "", false,
                       "disable completion descriptions");
  cmd->Run = [script, noDescriptions](Command& self, const Args&, Io& io) -> Result<void> {
    // The whole script goes out in one piece.
    return io.out(script(self.Root().Name(), !*noDescriptions));
  };
  return cmd;
}

}  // namespace

// Only the first word is named in the error, so "x y" after the command reports just "x".
Result<void> NoArgs(const Command& cmd, const Args& words) {
  if (words.empty()) return {};
  return Fail("unknown command " + Quote(words.front()) + " for " + Quote(cmd.CommandPath()));
}

// Serves as the ValidArgsFunction of commands that take no words, so that a request such as
// "completion bash" followed by "" is answered with ":4" and the shell offers no file names.
Completions NoFileCompletions(Command&, const Args&, const std::string&) {
  return {{}, directive::kNoFileComp};
}

void AddCompletionCommand(Command& root) {
  // A program's own "completion" command, or one with that alias, takes precedence. The check also
  // makes a second call on the same root harmless, since it finds the command added by the first.
  for (const auto& child : root.Commands()) {
    if (child->Name() == "completion" || child->HasAlias("completion")) return;
  }
  const std::string program = root.Name();
  auto completion = std::make_unique<Command>();
  completion->Use = "completion";
  completion->Short = "Generate the autocompletion script for the specified shell";
  completion->Long =
      "Generate the autocompletion script for " + program +
      " for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n";
  completion->ArgsRule = NoArgs;
  completion->ValidArgsFunction = NoFileCompletions;

  // One switch value serves the four shells.
  auto noDescriptions = std::make_shared<bool>(false);
  // bash alone passes false for flagsInUseLine, so DisableFlagsInUseLine is set on its command and
  // not on the other three.
  completion->AddCommand(
      shellCommand("bash", bashLong(program), BashScript, false, noDescriptions));
  completion->AddCommand(shellCommand("zsh", zshLong(program), ZshScript, true, noDescriptions));
  completion->AddCommand(shellCommand("fish", fishLong(program), FishScript, true, noDescriptions));
  completion->AddCommand(
      shellCommand("powershell", powershellLong(program), PowerShellScript, true, noDescriptions));
  // Ownership of the finished command, with its four children, moves to the root here, so
  // completion must not be used afterwards.
  root.AddCommand(std::move(completion));
}

}  // namespace ombrix::cli
