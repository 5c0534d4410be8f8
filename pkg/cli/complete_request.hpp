#pragma once
// The hidden request command that the completion scripts run on every key press:
//
//   PROGRAM __complete W1 ... Wn        (or __completeNoDesc)
//
// Wn is the word under the cursor ("" after a space). The answer on standard output is one
// line per candidate ("word" or "word<TAB>description"), then ":" and the directive bits in
// decimal. Standard error gets "Completion ended with directive: ..." and, when the request
// failed, a "[Debug] [Error] ..." line before it.
#include <optional>
#include <string>
#include <vector>

#include "pkg/cli/command.hpp"

namespace ombrix::cli {

// Appends the request command to root and keeps it only when the words name it.
void AddCompleteRequestCommand(Command& root, const std::vector<std::string>& words);

struct CompletionAnswer {
  Completions completions;
  std::optional<Error> error;
};

// Candidates for the last word, given the words before it.
CompletionAnswer AnswerCompletion(Command& root, const std::vector<std::string>& words);

// The names of the set directive bits, joined by ", ".
std::string DirectiveNames(int directive);

// "PROGRAM_ACTIVE_HELP": the name in upper case, other characters than A-Z, 0-9 and "_"
// replaced by "_".
std::string ActiveHelpVariable(const std::string& program);

}  // namespace ombrix::cli
