/*
 * Answers a shell's completion request from the program's own command tree.
 * AddCompleteRequestCommand attaches the hidden command; when it runs, runRequest passes the words
 * to AnswerCompletion, which finds the target command, splits off a flag value under the cursor,
 * parses the words before it and gathers flag names, subcommand names or the command's own
 * argument candidates. runRequest then cuts each candidate to one line and writes them, followed
 * by the directive. The order matters, since the later steps read the arguments and Changed marks
 * that the parse leaves in the command's flag set.
 */
#include "pkg/cli/complete_request.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "pkg/cli/find.hpp"
#include "pkg/cli/quote.hpp"
#include "pkg/cli/scripts.hpp"

namespace ombrix::cli {

namespace {

constexpr const char* kDebugFileVariable = "BASH_COMP_DEBUG_FILE";
// Used only when the open creates the file, and the process umask may still clear bits of it.
constexpr mode_t kDebugFileMode = 0644;
constexpr const char* kActiveHelpOff = "0";

// The word before the cursor, when it names a flag that may be waiting for its value.
bool isFlagWord(const std::string& word) {
  // A lone "-" or "--" is no flag word, as neither holds a name. "--path" passes the first test,
  // "-np" the second.
  return (word.size() >= 3 && word.starts_with("--")) ||
         (word.size() >= 2 && word[0] == '-' && word[1] != '-');
}

// The length of the name alone picks the lookup, so a single letter is taken as a shorthand. The
// name must not be empty, and the result may be null.
Flag* findFlag(Command& cmd, const std::string& name) {
  if (name.size() == 1) return cmd.Flags().LookupShorthand(name[0]);
  return cmd.Flags().Lookup(name);
}

// The typed words as the later steps should see them. rest goes to the flag parser, without a flag
// that still waits for its value; partial is the text to complete, so "--path=/s" leaves "/s". A
// null flag means that no flag value is being completed.
struct FlagValueCheck {
  Flag* flag = nullptr;  // the flag whose value is being completed
  std::vector<std::string> rest;
  std::string partial;
  std::optional<Error> error;
};

// Is the word under the cursor the value of a flag ("--path=x", or "x" after "--path")?
FlagValueCheck checkFlagValue(Command& cmd, const std::vector<std::string>& rest,
                              const std::string& partial) {
  FlagValueCheck check{nullptr, rest, partial, std::nullopt};
  if (cmd.DisableFlagParsing) return check;
  std::string name;
  bool withEquals = false;
  if (partial.starts_with("-")) {
    const auto eq = partial.find('=');
    if (eq == std::string::npos) return check;  // a flag name is being typed
    // In "-np=x" the "=" is at index 3, and the one letter before it, "p", is the flag that takes
    // the value.
    name = partial.starts_with("--") ? partial.substr(2, eq - 2) : partial.substr(eq - 1, 1);
    check.partial = partial.substr(eq + 1);
    withEquals = true;
  }
  if (name.empty() && !rest.empty()) {
    const std::string& previous = rest.back();
    if (isFlagWord(previous) && previous.find('=') == std::string::npos) {
      // In a group of short flags only the last letter can wait for a value.
      name = previous.starts_with("--") ? previous.substr(2) : previous.substr(previous.size() - 1);
      // The waiting flag is taken off so that the parser is not handed a flag whose value is still
      // being typed.
      check.rest.pop_back();
    }
  }
  if (name.empty()) return check;
  Flag* flag = findFlag(cmd, name);
  if (!flag) {
    // The words go back unchanged, because the caller parses them first and ignores this error
    // when an earlier "--" made the word an ordinary argument.
    return {nullptr, rest, partial,
            Error{"Subcommand '" + cmd.Name() + "' does not support flag '" + name + "'"}};
  }
  // After "--noauth" the next word stands alone, and restoring rest puts the switch back among the
  // words to parse, so it still counts as given. With "=" the value is explicit, and the flag
  // keeps it.
  if (!withEquals && !flag->NoOptDefVal.empty()) {
    // A switch takes no value: the word is an ordinary argument.
    check.rest = rest;
    return check;
  }
  check.flag = flag;
  return check;
}

bool anyFlagGiven(const Command& cmd) {
  for (const Flag* flag : cmd.Flags().Sorted()) {
    if (flag->Changed) return true;
  }
  return false;
}

// Flags already given are left out. The prefix "-" matches both forms of a flag, while "--"
// matches only the long one, since "-p" does not start with it.
std::vector<std::string> flagNameCandidates(const Command& cmd, const std::string& partial) {
  std::vector<std::string> out;
  for (const Flag* flag : cmd.Flags().Sorted()) {
    if (flag->Hidden || flag->Changed) continue;
    const std::string longWord = "--" + flag->Name;
    if (longWord.starts_with(partial)) out.push_back(longWord + "\t" + flag->Usage);
    const std::string shortWord = "-" + flag->Shorthand;
    if (!flag->Shorthand.empty() && shortWord.starts_with(partial)) {
      out.push_back(shortWord + "\t" + flag->Usage);
    }
  }
  return out;
}

CompletionAnswer failed(Error error) {
  return {{{}, directive::kDefault}, std::move(error)};
}

void appendToDebugFile(Io& io, const std::string& line) {
  const auto path = io.getenv(kDebugFileVariable);
  if (!path || path->empty()) return;
  // Appending keeps the lines that earlier requests wrote.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kDebugFileMode);
  if (fd < 0) return;  // a debug file that cannot be opened is skipped
  (void)WriteAll(fd, *path, line);
  ::close(fd);
}

// The form of a candidate that goes on the wire, or nothing when it is dropped.
std::optional<std::string> wireCandidate(std::string candidate, bool descriptions,
                                         bool activeHelpOff) {
  if (activeHelpOff && candidate.starts_with(kActiveHelpMarker)) return std::nullopt;
  if (!descriptions) candidate = candidate.substr(0, candidate.find('\t'));
  // Each candidate must fill exactly one output line. When there is no newline, find returns npos
  // and substr keeps the whole text.
  candidate = candidate.substr(0, candidate.find('\n'));
  const auto first = candidate.find_first_not_of(" \t\n\r\v\f");
  // A blank candidate still becomes an empty line; only active help is dropped altogether.
  if (first == std::string::npos) return std::string();
  const auto last = candidate.find_last_not_of(" \t\n\r\v\f");
  return candidate.substr(first, last - first + 1);
}

Result<void> runRequest(Command& request, const Args& words, Io& io) {
  Command& root = request.Root();
  CompletionAnswer answer = AnswerCompletion(root, words);
  if (answer.error) {
    const std::string line = "[Debug] [Error] " + answer.error->text + "\n";
    appendToDebugFile(io, line);
    (void)io.err(line);
  }
  const bool descriptions = request.CalledAs() != kCompleteRequestNoDesc;
  const auto activeHelp = io.getenv(ActiveHelpVariable(root.Name()));
  const bool activeHelpOff = activeHelp && *activeHelp == kActiveHelpOff;
  std::string out;
  for (const auto& candidate : answer.completions.candidates) {
    if (auto line = wireCandidate(candidate, descriptions, activeHelpOff)) out += *line + "\n";
  }
  out += ":" + std::to_string(answer.completions.directive) + "\n";
  (void)io.out(out);
  (void)io.err("Completion ended with directive: " + DirectiveNames(answer.completions.directive) +
               "\n");
  // A failed completion is still a delivered answer, so the command itself succeeds and the
  // failure shows only in the error line.
  return {};
}

// AnswerCompletion calls words.back(), which is undefined on an empty list, so the word under the
// cursor must be present even when it is "".
Result<void> atLeastOneWord(const Command&, const Args& words) {
  if (!words.empty()) return {};
  return Fail("requires at least 1 arg(s), only received 0");
}

}  // namespace

std::string DirectiveNames(int bits) {
  // Table order is output order: 34 is 2 | 32 and gives "no-space, keep-order". A bit without an
  // entry adds nothing.
  static constexpr std::pair<int, const char*> kNames[] = {
      {directive::kError, "error"},
      {directive::kNoSpace, "no-space"},
      {directive::kNoFileComp, "no-file-completion"},
      {directive::kFilterFileExt, "filter-file-extensions"},
      {directive::kFilterDirs, "filter-directories"},
      {directive::kKeepOrder, "keep-order"},
  };
  if (bits == directive::kDefault) return "default";
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(bits & bit)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string ActiveHelpVariable(const std::string& program) {
  std::string out;
  for (char c : program) {
    // toupper is undefined for negative values other than EOF, and char may be signed.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool keep =
        (upper >= 'A' && upper <= 'Z') || (upper >= '0' && upper <= '9') || upper == '_';
    out += keep ? upper : '_';
  }
  return out + "_ACTIVE_HELP";
}

CompletionAnswer AnswerCompletion(Command& root, const std::vector<std::string>& words) {
  const std::string partialWord = words.back();
  const std::vector<std::string> typed(words.begin(), words.end() - 1);
  root.SortCommands();
  Found found = FindCommand(root, typed);
  if (found.error)
    return failed(Error{"Unable to find a command for arguments: " + PlainList(typed)});
  Command& cmd = *found.command;
  // The help flag has to exist before the words are parsed, so that it can be offered like the
  // others and found by the lookup below.
  cmd.InitHelpFlag();

  FlagValueCheck check = checkFlagValue(cmd, found.rest, partialWord);
  bool flagCompletion = true;
  if (!cmd.DisableFlagParsing) {
    // Parsing once more with "--" appended tells whether a "--" was typed already: then the
    // appended one counts as a positional word, and flag names are no longer completed.
    auto withDash = check.rest;
    withDash.push_back("--");
    (void)cmd.Flags().Parse(withDash);
    const std::size_t countWithDash = cmd.Flags().Args().size();
    if (auto parsed = cmd.Flags().Parse(check.rest); !parsed) {
      return failed(Error{"Error while parsing flags from args " + PlainList(check.rest) + ": " +
                          parsed.error().text});
    }
    // For "http -- " the typed words are {"--"}: the appended "--" counts as one positional word
    // against none, so flag completion ends. For {"x"} both counts are 1 and it stays on.
    flagCompletion = countWithDash <= cmd.Flags().Args().size();
  }
  if (check.error && flagCompletion) return failed(*check.error);
  if (const Flag* help = cmd.Flags().Lookup("help"); help && help->Changed) {
    return {{{}, directive::kNoFileComp}, std::nullopt};
  }
  const std::vector<std::string> positional =
      cmd.DisableFlagParsing ? check.rest : cmd.Flags().Args();
  const std::string& partial = check.partial;

  Completions result;
  const bool completingValue = check.flag && flagCompletion;
  if (!check.flag && partial.starts_with("-") && partial.find('=') == std::string::npos &&
      flagCompletion) {
    result.candidates = flagNameCandidates(cmd, partial);
    result.directive = directive::kNoFileComp;
    if (result.candidates.size() == 1 && result.candidates.front().ends_with("=")) {
      result.directive = directive::kNoSpace;
    }
    // A command that parses its own flags may know more through its argument completion.
    if (!cmd.DisableFlagParsing) return {result, std::nullopt};
  } else if (!check.flag && positional.empty() && !anyFlagGiven(cmd)) {
    for (Command* child : cmd.SortedCommands()) {
      if (!child->IsAvailable() && child != cmd.HelpCommand()) continue;
      if (child->Name().starts_with(partial)) {
        result.candidates.push_back(child->Name() + "\t" + child->Short);
      }
      // Set even when the child's name does not match: "x" at the root gives no candidates but
      // directive 4, while a command without subcommands keeps 0.
      result.directive = directive::kNoFileComp;
    }
  }
  // No flag of ours completes its own values; an argument completion may add candidates.
  if (!completingValue && cmd.ValidArgsFunction) {
    Completions more = cmd.ValidArgsFunction(cmd, positional, partial);
    result.candidates.insert(result.candidates.end(), more.candidates.begin(),
                             more.candidates.end());
    // The function's directive replaces the one set above; the bits are not merged.
    result.directive = more.directive;
  }
  return {result, std::nullopt};
}

void AddCompleteRequestCommand(Command& root, const std::vector<std::string>& words) {
  auto request = std::make_unique<Command>();
  request->Use = std::string(kCompleteRequest) + " [command-line]";
  request->Aliases = {kCompleteRequestNoDesc};
  request->Short = "Request shell completion choices for the specified command-line";
  request->Long = std::string(kCompleteRequest) +
                  " is a special command that is used by the shell completion logic\n"
                  "to request completion choices for the specified command-line.";
  request->Hidden = true;
  request->DisableFlagsInUseLine = true;
  // The words belong to other commands, so flags among them must arrive here unparsed.
  request->DisableFlagParsing = true;
  request->ArgsRule = atLeastOneWord;
  request->Run = runRequest;
  Command& added = root.AddCommand(std::move(request));
  Found found = FindCommand(root, words);
  // The command is attached first so that the ordinary search decides whether the words name it,
  // by name or by alias. Otherwise it is removed again, and added must not be used after that.
  if (found.error || found.command != &added) root.RemoveCommand(&added);
}

}  // namespace ombrix::cli
