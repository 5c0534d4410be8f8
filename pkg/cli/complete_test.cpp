// Completion requests in, candidate lines, directive and status lines out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "pkg/cli/complete_request.hpp"
#include "pkg/cli/execute.hpp"
#include "pkg/cli/quote.hpp"
#include "pkg/cli/test_tree.hpp"
#include "test/support/case_name.hpp"

namespace ombrix::cli::testing {
namespace {

using testsupport::namedBy;

// These texts must equal the descriptions in the command tree letter for letter, because the tests
// compare the whole output.
const std::string kRootDesc = "Generate the autocompletion script for the specified shell";
const std::string kAuthDesc = "diable auth with random username and password";
const std::string kPathDesc = "path to serv as http root";
const std::string kRequestFlagDesc = "disable completion descriptions";

std::string ended(const std::string& names) {
  return "Completion ended with directive: " + names + "\n";
}

// One request and its expected answer. The words leave out the request command's name, so the same
// case can run under both names, and the candidates carry their descriptions, which expectedOut
// removes where needed.
struct Case {
  std::vector<std::string> words;  // after __complete
  std::vector<std::string> candidates;
  int directive;
  std::string errorLine;  // without the "[Debug] [Error] " prefix; empty when none
};

// Test names show each word quoted, so that control characters stay out of them.
void PrintTo(const Case& c, std::ostream* os) {
  for (const auto& word : c.words) *os << Quote(word);
}

// The last word of each case is the one under the cursor, with "" for a word not yet begun. In
// "-np" the last letter, p, waits for a value, so the "" after it is completed as a path and the
// directive stays 0. The two unknown-flag failures come from different places: "--bogus=" is under
// the cursor and is rejected by the flag value check, while "--bogus" before the cursor stays
// among the parsed words, so the parser reports it first.
const std::vector<Case> kCases = {
    {{""}, {"completion\t" + kRootDesc, "help\tHelp about any command", "http\thttp"}, 4, ""},
    {{"h"}, {"help\tHelp about any command", "http\thttp"}, 4, ""},
    {{"x"}, {}, 4, ""},
    {{"-"}, {"--help\thelp for ombrix", "-h\thelp for ombrix"}, 4, ""},
    {{"--help"}, {"--help\thelp for ombrix"}, 4, ""},
    {{"http", ""}, {}, 0, ""},
    {{"http", "-"},
     {"--help\thelp for http", "-h\thelp for http", "--noauth\t" + kAuthDesc, "-n\t" + kAuthDesc,
      "--path\t" + kPathDesc, "-p\t" + kPathDesc},
     4,
     ""},
    {{"http", "--"},
     {"--help\thelp for http", "--noauth\t" + kAuthDesc, "--path\t" + kPathDesc},
     4,
     ""},
    {{"http", "--p"}, {"--path\t" + kPathDesc}, 4, ""},
    {{"http", "--noauth", "-"},
     {"--help\thelp for http", "-h\thelp for http", "--path\t" + kPathDesc, "-p\t" + kPathDesc},
     4,
     ""},
    {{"http", "-n", "--"}, {"--help\thelp for http", "--path\t" + kPathDesc}, 4, ""},
    {{"http", "--path", ""}, {}, 0, ""},
    {{"http", "-p", ""}, {}, 0, ""},
    {{"http", "--path="}, {}, 0, ""},
    {{"http", "--path=/s"}, {}, 0, ""},
    {{"http", "-np", ""}, {}, 0, ""},
    {{"http", "--path", "x", ""}, {}, 0, ""},
    {{"http", "--noauth", ""}, {}, 0, ""},
    {{"http", "--help", ""}, {}, 4, ""},
    {{"http", "-h", "x"}, {}, 4, ""},
    {{"http", "--", ""}, {}, 0, ""},
    {{"http", "x", ""}, {}, 0, ""},
    {{"http", "--", "-"}, {}, 0, ""},
    {{"completion", ""},
     {"bash\tGenerate the autocompletion script for bash",
      "fish\tGenerate the autocompletion script for fish",
      "powershell\tGenerate the autocompletion script for powershell",
      "zsh\tGenerate the autocompletion script for zsh"},
     4,
     ""},
    {{"completion", "z"}, {"zsh\tGenerate the autocompletion script for zsh"}, 4, ""},
    {{"completion", "bash", ""}, {}, 4, ""},
    {{"completion", "bash", "-"},
     {"--help\thelp for bash", "-h\thelp for bash", "--no-descriptions\t" + kRequestFlagDesc},
     4,
     ""},
    {{"completion", "fish", "--no-descriptions", "-"},
     {"--help\thelp for fish", "-h\thelp for fish"},
     4,
     ""},
    {{"help", ""},
     {"completion\t" + kRootDesc, "help\tHelp about any command", "http\thttp"},
     4,
     ""},
    {{"help", "c"}, {"completion\t" + kRootDesc}, 4, ""},
    {{"help", "http", ""}, {}, 4, ""},
    {{"help", "completion", ""},
     {"bash\tGenerate the autocompletion script for bash",
      "fish\tGenerate the autocompletion script for fish",
      "powershell\tGenerate the autocompletion script for powershell",
      "zsh\tGenerate the autocompletion script for zsh"},
     4,
     ""},
    {{"help", "nosuch", ""}, {}, 4, ""},
    // Failures: an error line, no candidates, directive 0.
    {{"Http", ""}, {}, 0, "Unable to find a command for arguments: [Http]"},
    {{"bogus", "more", ""}, {}, 0, "Unable to find a command for arguments: [bogus more]"},
    {{"http", "--bogus="}, {}, 0, "Subcommand 'http' does not support flag 'bogus'"},
    {{"http", "-x="}, {}, 0, "Subcommand 'http' does not support flag 'x'"},
    {{"http", "--bogus", ""},
     {},
     0,
     "Error while parsing flags from args [--bogus]: unknown flag: --bogus"},
    {{"http", "--noauth=maybe", ""},
     {},
     0,
     "Error while parsing flags from args [--noauth=maybe]: invalid argument \"maybe\" for \"-n, "
     "--noauth\" flag: bool conversion: parsing \"maybe\": invalid syntax"},
    // The request command parses no flags of its own.
    {{"__complete", "--bogus", ""}, {}, 0, ""},
    // After "--" an unknown flag is an ordinary word.
    {{"http", "--", "--bogus="}, {}, 0, ""},
};

std::string expectedOut(const std::vector<std::string>& candidates, int directive,
                        bool descriptions) {
  std::string out;
  // Without descriptions a candidate ends before its tab, so "zsh\tGenerate..." with directive 4
  // gives "zsh\n:4\n". A candidate without a tab is kept whole, since substr accepts npos as its
  // length.
  for (const auto& c : candidates) out += (descriptions ? c : c.substr(0, c.find('\t'))) + "\n";
  return out + ":" + std::to_string(directive) + "\n";
}

class CompleteTest : public ::testing::TestWithParam<Case> {};

// Runs each case under both request names. Only standard output may differ between them; the error
// output is the same. The run must succeed even in the failure cases, because a failed completion
// is still answered.
TEST_P(CompleteTest, CandidatesAndDirective) {
  const Case& c = GetParam();
  for (const std::string request : {"__complete", "__completeNoDesc"}) {
    std::vector<std::string> words = {request};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ParserRun run = RunParser(words);
    // Both requests share one test, so the trace shows which of them a failed check belongs to.
    SCOPED_TRACE(request);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, expectedOut(c.candidates, c.directive, request == "__complete"));
    const std::string errorLine =
        c.errorLine.empty() ? "" : "[Debug] [Error] " + c.errorLine + "\n";
    // The expected names come from DirectiveNames itself, so this check covers the directive value
    // and the line's form; the wording of the names is pinned by the DirectiveNames test below.
    EXPECT_EQ(run.err, errorLine + ended(DirectiveNames(c.directive)));
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, CompleteTest, ::testing::ValuesIn(kCases),
                         namedBy([](const Case& c) {
                           std::string words;
                           // A blank goes between words, so {"http", ""} gives "http " with a
                           // trailing blank, which tells it apart from "http" alone.
                           for (const auto& w : c.words) words += (words.empty() ? "" : " ") + w;
                           return words;
                         }));

TEST(DirectiveNames, NamesEverySetBit) {
  EXPECT_EQ(DirectiveNames(0), "default");
  EXPECT_EQ(DirectiveNames(4), "no-file-completion");
  // The sum is 59, each named bit except 4, which is checked on its own above. The expected order
  // follows the name table.
  EXPECT_EQ(DirectiveNames(1 | 2 | 8 | 16 | 32),
            "error, no-space, filter-file-extensions, filter-directories, keep-order");
}

TEST(ActiveHelpVariable, UpperCaseWithOtherCharactersReplaced) {
  EXPECT_EQ(ActiveHelpVariable("ombrix"), "OMBRIX_ACTIVE_HELP");
  EXPECT_EQ(ActiveHelpVariable("my-tool.v2"), "MY_TOOL_V2_ACTIVE_HELP");
}

// A tree whose argument completion sends an active-help line, a candidate with two lines
// and one with blanks around it.
ParserRun runChatty(const std::string& request, std::optional<std::string> activeHelp) {
  // The root's name decides which variable is asked for: "my-tool" leads to MY_TOOL_ACTIVE_HELP,
  // the one name that the getenv callback below answers.
  Command root;
  root.Use = "my-tool";
  auto chatty = std::make_unique<Command>();
  chatty->Use = "chatty";
  // Left empty because completing arguments calls ValidArgsFunction and does not run the command.
  chatty->Run = [](Command&, const Args&, Io&) -> Result<void> { return {}; };
  chatty->ValidArgsFunction = [](Command&, const Args&, const std::string&) {
    // Each candidate aims at one step of the output: the marker test, the cut at the newline, and
    // the trimming of blanks. The directive is 2 | 32, which is the ":34" in the expectations.
    return Completions{{"_activeHelp_ type a name", "two\tlines\nsecond line", "  padded\tdesc  "},
                       directive::kNoSpace | directive::kKeepOrder};
  };
  root.AddCommand(std::move(chatty));
  ParserRun run;
  Io io;
  // The callbacks append because output may arrive in several writes. They hold run by reference,
  // so it is declared before io and outlives them.
  io.out = [&run](std::string_view s) -> Result<void> {
    run.out += s;
    return {};
  };
  io.err = [&run](std::string_view s) -> Result<void> {
    run.err += s;
    return {};
  };
  // No value stands for an unset variable. Other names read as unset too, so the debug file stays
  // off whatever the real environment holds.
  io.getenv = [activeHelp](const std::string& name) -> std::optional<std::string> {
    if (name == "MY_TOOL_ACTIVE_HELP") return activeHelp;
    return std::nullopt;
  };
  run.ok = Execute(root, {request, "chatty", ""}, io).has_value();
  return run;
}

TEST(CompleteRequest, CandidatesAreCutToOneTrimmedLine) {
  // An unset variable and "1" both keep the active-help line; only "0" removes it.
  EXPECT_EQ(runChatty("__complete", std::nullopt).out,
            "_activeHelp_ type a name\ntwo\tlines\npadded\tdesc\n:34\n");
  EXPECT_EQ(runChatty("__complete", "1").out,
            "_activeHelp_ type a name\ntwo\tlines\npadded\tdesc\n:34\n");
  EXPECT_EQ(runChatty("__complete", "0").out, "two\tlines\npadded\tdesc\n:34\n");
  // The description is cut before the blanks are trimmed: "  padded\tdesc  " becomes "  padded"
  // and then "padded".
  EXPECT_EQ(runChatty("__completeNoDesc", "0").out, "two\npadded\n:34\n");
  EXPECT_EQ(runChatty("__completeNoDesc", "0").err, ended("no-space, keep-order"));
}

TEST(CompleteRequest, DebugFileGetsTheErrorLine) {
  const std::string path = ::testing::TempDir() + "/ombrix-comp-debug.log";
  // The file is appended to, so one left by an earlier run would add lines to the comparison
  // below.
  std::remove(path.c_str());
  const ParserRun run = RunParser({"__complete", "nosuch", ""}, {{"BASH_COMP_DEBUG_FILE", path}});
  EXPECT_EQ(run.out, ":0\n");
  const std::string line = "[Debug] [Error] Unable to find a command for arguments: [nosuch]\n";
  EXPECT_EQ(run.err, line + ended("default"));
  // A second failure appends.
  RunParser({"__complete", "nosuch", ""}, {{"BASH_COMP_DEBUG_FILE", path}});
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  // Just the error line goes to the file, once for each request; the "Completion ended" line stays
  // on standard error.
  EXPECT_EQ(content.str(), line + line);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Expects a umask that leaves these bits alone, such as 022; under 077 the file would be created
  // with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::remove(path.c_str());
}

TEST(CompleteRequest, UnopenableDebugFileIsSkipped) {
  // Opening with O_CREAT creates a missing file but not a missing directory, so the open fails
  // here and the answer must come out unchanged.
  const ParserRun run =
      RunParser({"__complete", "nosuch", ""}, {{"BASH_COMP_DEBUG_FILE", "/nonexistent/dir/log"}});
  EXPECT_EQ(run.out, ":0\n");
  EXPECT_EQ(run.err, "[Debug] [Error] Unable to find a command for arguments: [nosuch]\n" +
                         ended("default"));
}

TEST(CompleteRequest, SuccessWritesNothingToTheDebugFile) {
  const std::string path = ::testing::TempDir() + "/ombrix-comp-debug-ok.log";
  std::remove(path.c_str());
  RunParser({"__complete", ""}, {{"BASH_COMP_DEBUG_FILE", path}});
  struct stat st {};
  // The file is opened only after an error, so a successful request must not even create it.
  // Removing it first keeps an old file from deciding the result.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace ombrix::cli::testing
