// Command lines in, streams and outcome out: the help, usage and error texts of a tree
// shaped like the program's own, byte for byte.
#include <gtest/gtest.h>

#include "pkg/cli/quote.hpp"
#include "pkg/cli/test_tree.hpp"
#include "test/support/case_name.hpp"

namespace ombrix::cli::testing {
namespace {

using testsupport::namedBy;

// Root usage when the help switch is registered, hence the [flags] use line and the Flags section.
// A failed parse prints it as well, because executeCommand calls InitHelpFlag before Parse.
const std::string kRootUsage =
    "Usage:\n"
    "  ombrix [flags]\n"
    "  ombrix [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  http        http\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for ombrix\n"
    "\n"
    "Use \"ombrix [command] --help\" for more information about a command.\n";
// Help is the description, an empty line, then the usage. These globals are initialised in order
// of definition, so kRootUsage has to stay above this line; further down, it would be read before
// it is constructed.
const std::string kTextA = "ombrix\n\n" + kRootUsage;

// Flags appear sorted by name, and the longest names part sets the help column: -p, --path string
// with its indent is 19 wide, plus a gap of 3, so help starts after 22 columns. The default is
// quoted because path is a string flag; noauth shows none because false counts as zero.
const std::string kHttpUsage =
    "Usage:\n"
    "  ombrix http [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help          help for http\n"
    "  -n, --noauth        diable auth with random username and password\n"
    "  -p, --path string   path to serv as http root (default \".\")\n";
// Expected for http -nh too: n is a switch, so the letter after it is parsed as its own flag and
// sets help.
const std::string kTextB = "http\n\n" + kHttpUsage;

const std::string kHelpUsage =
    "Usage:\n"
    "  ombrix help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";
// Both help --help and help help must give this text, the first through the help switch in
// executeCommand, the second through the help command's own run action.
const std::string kTextC =
    "Help provides help for any command in the application.\n"
    "Simply type ombrix help [path to command] for full details.\n"
    "\n" +
    kHelpUsage;

// Also the answer to completion nosuch: FindCommand reports an unmatched word only for a command
// with no parent, so completion keeps nosuch as a plain word and its help is shown without an
// error.
const std::string kTextD =
    "Generate the autocompletion script for ombrix for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n"
    "\n"
    "Usage:\n"
    "  ombrix completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"ombrix completion [command] --help\" for more information about a command.\n";

// Root usage while the root has no help switch: no [flags] and no Flags section. executeCommand
// registers the switch just on the command it runs, which is help when a topic is looked up, not
// the root.
const std::string kRootUsageWithoutFlags =
    "Usage:\n"
    "  ombrix\n"
    "  ombrix [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  http        http\n"
    "\n"
    "Use \"ombrix [command] --help\" for more information about a command.\n";

// shown is the whole bracketed list, each word quoted by itself; a word holding a backquote or a
// newline is expected in double quotes instead of backquotes, while a tab stays raw. The text is
// expected on err, yet the run counts as a success, so these cases leave error empty.
std::string unknownTopic(const std::string& shown) {
  return "Unknown help topic " + shown + "\n" + kRootUsageWithoutFlags;
}

// The error block after a failed parse: the error line, the usage text, an empty line.
std::string usageError(const std::string& text, const std::string& usage) {
  // usage already ends in a newline, so the one added here makes the empty line. Execute does the
  // same by adding a newline to UsageText.
  return "Error: " + text + "\n" + usage + "\n";
}

// The hint can name the root outright, since only a command with no parent yields a find error.
// When text ends in a newline, as a suggestion block does, an empty line comes before the hint.
std::string findError(const std::string& text) {
  return "Error: " + text + "\nRun 'ombrix --help' for usage.\n";
}

// One command line with all it must yield. err and error are separate because help nosuch writes
// to err and still succeeds, while a failed run has its message both inside err and alone in
// error.
struct Case {
  std::vector<std::string> words;
  std::string out;
  std::string err;
  std::string error;  // empty: success
};

// The line expected from an http command that runs. args carries its own brackets. With -np /srv,
// n is set and p takes the next word, giving true and /srv. With -pn, p takes the rest of its
// group, so path is n and noauth stays false. With --noauth false, the second word is left as an
// argument, as a switch takes a value only after an equals sign.
std::string http(const std::string& noauth, const std::string& path, const std::string& args) {
  return "http noauth=" + noauth + " path=" + path + " args=" + args + "\n";
}

// The message for a close miss: an empty line, a heading, one tab-indented name and a closing
// newline. It is named because the case needs it twice, inside err and as the error text.
const std::string kHtpError =
    "unknown command \"htp\" for \"ombrix\"\n\nDid you mean this?\n\thttp\n";

// Several rows follow from how FindCommand scans. The root does not know -n, so in -n http it
// hides http as a value, finding stops at the root, and the root's parser rejects n. With -p /srv
// http the same rule hides /srv, http is found, and its own parser accepts -p. --noauth=true http
// hides nothing because of the equals sign. In --help http extra the help switch hides http, so
// extra is the word reported. hel and hepl expect no suggestion, although a help command exists.
const std::vector<Case> kCases = {
    // The root alone does nothing.
    {{}, "", "", ""},
    {{"--"}, "", "", ""},
    {{"--", "http"}, "", "", ""},
    // Text A.
    {{"--help"}, kTextA, "", ""},
    {{"-h"}, kTextA, "", ""},
    {{"help"}, kTextA, "", ""},
    {{"--help", "http"}, kTextA, "", ""},
    {{"-h", "http"}, kTextA, "", ""},
    {{"help", ""}, kTextA, "", ""},
    // Text B.
    {{"http", "--help"}, kTextB, "", ""},
    {{"http", "-h"}, kTextB, "", ""},
    {{"help", "http"}, kTextB, "", ""},
    {{"help", "http", "extra"}, kTextB, "", ""},
    {{"http", "-nh"}, kTextB, "", ""},
    {{"http", "--help=true"}, kTextB, "", ""},
    // Text C.
    {{"help", "--help"}, kTextC, "", ""},
    {{"help", "help"}, kTextC, "", ""},
    // Text D.
    {{"completion"}, kTextD, "", ""},
    {{"completion", "--help"}, kTextD, "", ""},
    {{"help", "completion"}, kTextD, "", ""},
    {{"completion", "nosuch"}, kTextD, "", ""},
    // Text E and F.
    {{"http", "--port", "80"},
     "",
     usageError("unknown flag: --port", kHttpUsage),
     "unknown flag: --port"},
    {{"--port", "80"}, "", usageError("unknown flag: --port", kRootUsage), "unknown flag: --port"},
    // Text G.
    {{"help", "nosuch"}, "", unknownTopic("[`nosuch`]"), ""},
    {{"help", "nosuch", "other"}, "", unknownTopic("[`nosuch` `other`]"), ""},
    {{"help", "__complete"}, "", unknownTopic("[`__complete`]"), ""},
    {{"help", "a`b"}, "", unknownTopic("[\"a`b\"]"), ""},
    {{"help", "tab\there"}, "", unknownTopic("[`tab\there`]"), ""},
    {{"help", "new\nline"}, "", unknownTopic("[\"new\\nline\"]"), ""},
    // Text H and the other suggestions.
    {{"htp"}, "", findError(kHtpError), kHtpError},
    {{"Http"},
     "",
     findError("unknown command \"Http\" for \"ombrix\"\n\nDid you mean this?\n\thttp\n"),
     "unknown command \"Http\" for \"ombrix\"\n\nDid you mean this?\n\thttp\n"},
    {{"co"},
     "",
     findError("unknown command \"co\" for \"ombrix\"\n\nDid you mean this?\n\tcompletion\n"),
     "unknown command \"co\" for \"ombrix\"\n\nDid you mean this?\n\tcompletion\n"},
    {{"hel"},
     "",
     findError("unknown command \"hel\" for \"ombrix\""),
     "unknown command \"hel\" for \"ombrix\""},
    {{"hepl"},
     "",
     findError("unknown command \"hepl\" for \"ombrix\""),
     "unknown command \"hepl\" for \"ombrix\""},
    {{"bogus"},
     "",
     findError("unknown command \"bogus\" for \"ombrix\""),
     "unknown command \"bogus\" for \"ombrix\""},
    {{"__complete"},
     "",
     usageError("requires at least 1 arg(s), only received 0",
                "Usage:\n"
                "  ombrix __complete [command-line]\n"
                "\n"
                "Aliases:\n"
                "  __complete, __completeNoDesc\n"
                "\n"
                "Flags:\n"
                "  -h, --help   help for __complete\n"),
     "requires at least 1 arg(s), only received 0"},
    {{"--help", "http", "extra"},
     "",
     findError("unknown command \"extra\" for \"ombrix\""),
     "unknown command \"extra\" for \"ombrix\""},
    {{"say \"hi\""},
     "",
     findError("unknown command \"say \\\"hi\\\"\" for \"ombrix\""),
     "unknown command \"say \\\"hi\\\"\" for \"ombrix\""},
    {{"caf\xc3\xa9"},
     "",
     findError("unknown command \"caf\xc3\xa9\" for \"ombrix\""),
     "unknown command \"caf\xc3\xa9\" for \"ombrix\""},
    {{"bad\xff"},
     "",
     findError("unknown command \"bad\\xff\" for \"ombrix\""),
     "unknown command \"bad\\xff\" for \"ombrix\""},
    // Flags before the command name belong to the root.
    {{"-n", "http"},
     "",
     usageError("unknown shorthand flag: 'n' in -n", kRootUsage),
     "unknown shorthand flag: 'n' in -n"},
    {{"--noauth", "http"},
     "",
     usageError("unknown flag: --noauth", kRootUsage),
     "unknown flag: --noauth"},
    {{"--version"},
     "",
     usageError("unknown flag: --version", kRootUsage),
     "unknown flag: --version"},
    {{"-v"},
     "",
     usageError("unknown shorthand flag: 'v' in -v", kRootUsage),
     "unknown shorthand flag: 'v' in -v"},
    // http and its flags.
    {{"http"}, http("false", ".", "[]"), "", ""},
    {{"http", "a", "b", "c"}, http("false", ".", "[a b c]"), "", ""},
    {{"http", "-n"}, http("true", ".", "[]"), "", ""},
    {{"http", "--noauth"}, http("true", ".", "[]"), "", ""},
    {{"http", "--noauth", "false"}, http("true", ".", "[false]"), "", ""},
    {{"http", "--noauth=false"}, http("false", ".", "[]"), "", ""},
    {{"http", "-n=false"}, http("false", ".", "[]"), "", ""},
    {{"http", "--noauth=T"}, http("true", ".", "[]"), "", ""},
    {{"http", "--path", "--noauth"}, http("false", "--noauth", "[]"), "", ""},
    {{"http", "-np", "/srv"}, http("true", "/srv", "[]"), "", ""},
    {{"http", "-pn"}, http("false", "n", "[]"), "", ""},
    {{"http", "-p/srv"}, http("false", "/srv", "[]"), "", ""},
    {{"http", "-p=/srv"}, http("false", "/srv", "[]"), "", ""},
    {{"http", "--path=/srv"}, http("false", "/srv", "[]"), "", ""},
    {{"http", "--path="}, http("false", "", "[]"), "", ""},
    {{"http", "--path", "a", "--path", "b"}, http("false", "b", "[]"), "", ""},
    {{"http", "--", "--noauth"}, http("false", ".", "[--noauth]"), "", ""},
    {{"http", "-test.v"}, http("false", ".", "[]"), "", ""},
    {{"http", "-", ""}, http("false", ".", "[- ]"), "", ""},
    {{"-p", "/srv", "http"}, http("false", "/srv", "[]"), "", ""},
    {{"--path=/srv", "http"}, http("false", "/srv", "[]"), "", ""},
    {{"--noauth=true", "http"}, http("true", ".", "[]"), "", ""},
    {{"http", "x", "-n", "y"}, http("true", ".", "[x y]"), "", ""},
    // Parse errors in http.
    {{"http", "--help", "--bogus"},
     "",
     usageError("unknown flag: --bogus", kHttpUsage),
     "unknown flag: --bogus"},
    {{"http", "--bogus", "--help"},
     "",
     usageError("unknown flag: --bogus", kHttpUsage),
     "unknown flag: --bogus"},
    {{"http", "--bogus=1"},
     "",
     usageError("unknown flag: --bogus", kHttpUsage),
     "unknown flag: --bogus"},
    {{"http", "-x"},
     "",
     usageError("unknown shorthand flag: 'x' in -x", kHttpUsage),
     "unknown shorthand flag: 'x' in -x"},
    {{"http", "-nx"},
     "",
     usageError("unknown shorthand flag: 'x' in -x", kHttpUsage),
     "unknown shorthand flag: 'x' in -x"},
    {{"http", "-xn"},
     "",
     usageError("unknown shorthand flag: 'x' in -xn", kHttpUsage),
     "unknown shorthand flag: 'x' in -xn"},
    {{"http", "-'"},
     "",
     usageError("unknown shorthand flag: '\\'' in -'", kHttpUsage),
     "unknown shorthand flag: '\\'' in -'"},
    {{"http", "-p"},
     "",
     usageError("flag needs an argument: 'p' in -p", kHttpUsage),
     "flag needs an argument: 'p' in -p"},
    {{"http", "-np"},
     "",
     usageError("flag needs an argument: 'p' in -p", kHttpUsage),
     "flag needs an argument: 'p' in -p"},
    {{"http", "--path"},
     "",
     usageError("flag needs an argument: --path", kHttpUsage),
     "flag needs an argument: --path"},
    {{"http", "---path", "x"},
     "",
     usageError("bad flag syntax: ---path", kHttpUsage),
     "bad flag syntax: ---path"},
    {{"http", "--=x"},
     "",
     usageError("bad flag syntax: --=x", kHttpUsage),
     "bad flag syntax: --=x"},
    {{"http", "--noauth=maybe"},
     "",
     usageError("invalid argument \"maybe\" for \"-n, --noauth\" flag: bool conversion: parsing "
                "\"maybe\": invalid syntax",
                kHttpUsage),
     "invalid argument \"maybe\" for \"-n, --noauth\" flag: bool conversion: parsing \"maybe\": "
     "invalid syntax"},
    {{"http", "-n=yes"},
     "",
     usageError("invalid argument \"yes\" for \"-n, --noauth\" flag: bool conversion: parsing "
                "\"yes\": invalid syntax",
                kHttpUsage),
     "invalid argument \"yes\" for \"-n, --noauth\" flag: bool conversion: parsing \"yes\": "
     "invalid syntax"},
    {{"help", "--bogus"},
     "",
     usageError("unknown flag: --bogus", kHelpUsage),
     "unknown flag: --bogus"},
    // Shell subcommands take no words.
    {{"completion", "bash", "extra"},
     "",
     usageError("unknown command \"extra\" for \"ombrix completion bash\"",
                "Usage:\n"
                "  ombrix completion bash\n"
                "\n"
                "Flags:\n"
                "  -h, --help              help for bash\n"
                "      --no-descriptions   disable completion descriptions\n"),
     "unknown command \"extra\" for \"ombrix completion bash\""},
    {{"completion", "zsh", "x"},
     "",
     usageError("unknown command \"x\" for \"ombrix completion zsh\"",
                "Usage:\n"
                "  ombrix completion zsh [flags]\n"
                "\n"
                "Flags:\n"
                "  -h, --help              help for zsh\n"
                "      --no-descriptions   disable completion descriptions\n"),
     "unknown command \"x\" for \"ombrix completion zsh\""},
    {{"completion", "--no-descriptions"},
     "",
     usageError("unknown flag: --no-descriptions",
                "Usage:\n"
                "  ombrix completion [command]\n"
                "\n"
                "Available Commands:\n"
                "  bash        Generate the autocompletion script for bash\n"
                "  fish        Generate the autocompletion script for fish\n"
                "  powershell  Generate the autocompletion script for powershell\n"
                "  zsh         Generate the autocompletion script for zsh\n"
                "\n"
                "Flags:\n"
                "  -h, --help   help for completion\n"
                "\n"
                "Use \"ombrix completion [command] --help\" for more information about a "
                "command.\n"),
     "unknown flag: --no-descriptions"},
};

// Test names show each word quoted, so that control characters stay out of them.
void PrintTo(const Case& c, std::ostream* os) {
  // gtest finds this overload through the namespace of Case, so it has to stay beside the type. No
  // separator is written between words; the quotes alone mark where one ends.
  for (const auto& word : c.words) *os << Quote(word);
}

class ExecuteTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExecuteTest, StreamsAndOutcome) {
  const Case& c = GetParam();
  const ParserRun run = RunParser(c.words);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  // Success is expected exactly when the row has no error text.
  EXPECT_EQ(run.ok, c.error.empty());
  EXPECT_EQ(run.errorText, c.error);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ExecuteTest, ::testing::ValuesIn(kCases),
                         namedBy([](const Case& c) {
                           // Joins the words with spaces as raw text for namedBy: http and -n give
                           // http -n, and the row without words gives an empty string.
                           std::string words;
                           for (const auto& w : c.words) words += (words.empty() ? "" : " ") + w;
                           return words;
                         }));

// The end of a shell subcommand's help, built per shell. flagsInUseLine is false for bash, whose
// use line has no [flags] although flags are listed below it.
std::string shellUsage(const std::string& shell, bool flagsInUseLine) {
  const std::string pad(shell.size() < 4 ? 4 - shell.size() : 0, ' ');
  // Both help texts start after 26 columns: --no-descriptions with its six-space indent is 23
  // wide, plus the gap of 3, while -h, --help with its indent is 12 wide and needs 14 spaces.
  return "Usage:\n  ombrix completion " + shell + (flagsInUseLine ? " [flags]" : "") +
         "\n\nFlags:\n  -h, --help              help for " + shell +
         "\n      --no-descriptions   disable completion descriptions\n";
}

// The shell subcommands' help: a first line, the commands to load the script, the usage.
TEST(ShellHelp, FirstLinesCommandsAndUsage) {
  struct Want {
    std::string shell;
    std::string firstLine;
    std::vector<std::string> commands;
    bool flagsInUseLine;
  };
  // Where a piece has a tab in front and a newline behind, it pins the indent of the command and
  // that nothing follows it on the line.
  const std::vector<Want> wants = {
      {"bash",
       "Generate the autocompletion script for the bash shell.\n",
       {"\tsource <(ombrix completion bash)\n", "#### Linux:\n",
        "\tombrix completion bash > /etc/bash_completion.d/ombrix\n", "#### macOS:\n",
        "\tombrix completion bash > $(brew --prefix)/etc/bash_completion.d/ombrix\n",
        "'bash-completion'",
        "You will need to start a new shell for this setup to take effect.\n\nUsage:"},
       false},
      {"zsh",
       "Generate the autocompletion script for the zsh shell.\n",
       {"autoload -U compinit; compinit", "\tsource <(ombrix completion zsh)\n", "#### Linux:\n",
        "_ombrix", "#### macOS:\n",
        "\tombrix completion zsh > $(brew --prefix)/share/zsh/site-functions/_ombrix\n",
        "You will need to start a new shell for this setup to take effect.\n\nUsage:"},
       true},
      {"fish",
       "Generate the autocompletion script for the fish shell.\n",
       {"\tombrix completion fish | source\n",
        "\tombrix completion fish > ~/.config/fish/completions/ombrix.fish\n",
        "You will need to start a new shell for this setup to take effect.\n\nUsage:"},
       true},
      {"powershell",
       "Generate the autocompletion script for powershell.\n",
       {"\tombrix completion powershell | Out-String | Invoke-Expression\n", "profile"},
       true},
  };
  for (const auto& want : wants) {
    for (const std::string helpFlag : {"--help", "-h"}) {
      const ParserRun run = RunParser({"completion", want.shell, helpFlag});
      SCOPED_TRACE(want.shell + " " + helpFlag);
      EXPECT_TRUE(run.ok);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(run.out.starts_with(want.firstLine)) << run.out;
      // Each piece is searched from the start of the text, so their order is not checked.
      for (const auto& piece : want.commands)
        EXPECT_NE(run.out.find(piece), std::string::npos) << piece;
      // The description has to close with a full stop and an empty line before the usage, and
      // nothing may follow the usage.
      EXPECT_TRUE(run.out.ends_with(".\n\n" + shellUsage(want.shell, want.flagsInUseLine)))
          << run.out;
    }
    // The help command and the help switch are two routes to the same text, so comparing them
    // covers the help command without repeating the wanted strings.
    EXPECT_EQ(RunParser({"help", "completion", want.shell}).out,
              RunParser({"completion", want.shell, "--help"}).out);
  }
}

// The name of the request command inside the script tells which form was generated: __complete by
// default, __completeNoDesc with the switch.
TEST(ShellScripts, RequestCommandFollowsTheDescriptionsSwitch) {
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    const ParserRun with = RunParser({"completion", shell});
    const ParserRun without = RunParser({"completion", shell, "--no-descriptions"});
    SCOPED_TRACE(shell);
    EXPECT_TRUE(with.ok);
    EXPECT_EQ(with.err, "");
    // __complete is also the beginning of __completeNoDesc, so this search alone would pass for
    // either script; the next check, which wants the longer name absent, settles which one it is.
    EXPECT_NE(with.out.find("__complete"), std::string::npos);
    EXPECT_EQ(with.out.find("__completeNoDesc"), std::string::npos);
    EXPECT_NE(without.out.find("__completeNoDesc"), std::string::npos);
  }
  // zsh's compinit reads the #compdef tag from the first line of a completion file, so the script
  // must begin with it, with no empty line ahead.
  EXPECT_TRUE(RunParser({"completion", "zsh"}).out.starts_with("#compdef ombrix\ncompdef "));
}

}  // namespace
}  // namespace ombrix::cli::testing
