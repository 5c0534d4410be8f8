/*
 * Walks from a start command down to the one the words name, one level per pass, taking each
 * matched name out of the words so that the rest can be parsed as flags and arguments.
 * CandidateWords and withoutWord share takesNextWord and must skip the same words, or the name
 * removed would not be the one matched. Both stop at -- before asking takesNextWord, which would
 * treat it as an unknown flag.
 */
#include "pkg/cli/find.hpp"

#include "pkg/cli/quote.hpp"
#include "pkg/cli/suggest.hpp"

namespace ombrix::cli {

namespace {

// Null gives false, so an unknown flag counts as taking the next word: in -p /srv http the root
// skips /srv and still finds http.
bool isBoolFlag(const Flag* flag) {
  return flag && !flag->NoOptDefVal.empty();
}

// A flag word that will take the following word as its value.
bool takesNextWord(const std::string& word, const Command& cmd) {
  if (word.find('=') != std::string::npos) return false;
  if (word.starts_with("--")) return !isBoolFlag(cmd.Flags().Lookup(word.substr(2)));
  // Only a single letter hides the next word; a group such as -np does not.
  if (word.size() == 2 && word[0] == '-') return !isBoolFlag(cmd.Flags().LookupShorthand(word[1]));
  return false;
}

// The words without the first one that equals name and is not a flag's value.
std::vector<std::string> withoutWord(const std::vector<std::string>& words, const std::string& name,
                                     const Command& cmd) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (takesNextWord(word, cmd)) {
      ++i;
      continue;
    }
    if (!word.starts_with("-") && word == name) {
      std::vector<std::string> out(words.begin(), words.begin() + static_cast<long>(i));
      out.insert(out.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      return out;
    }
  }
  return words;
}

Command* matchingSubcommand(const Command& cmd, const std::string& word) {
  for (const auto& child : cmd.Commands()) {
    if (child->Name() == word || child->HasAlias(word)) return child.get();
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> CandidateWords(const std::vector<std::string>& words, const Command& cmd) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (takesNextWord(word, cmd)) {
      ++i;
      continue;
    }
    if (word.empty() || word.starts_with("-")) continue;
    out.push_back(word);
  }
  return out;
}

Found FindCommand(Command& start, const std::vector<std::string>& words) {
  Command* current = &start;
  std::vector<std::string> rest = words;
  // Each match removes a word from rest, so the loop ends.
  while (true) {
    const auto candidates = CandidateWords(rest, *current);
    if (candidates.empty()) break;
    Command* next = matchingSubcommand(*current, candidates.front());
    if (!next) break;
    next->SetCalledAs(candidates.front());
    // Scans with the flags of current, under which the candidate was chosen, so this comes before
    // current moves on.
    rest = withoutWord(rest, candidates.front(), *current);
    current = next;
  }
  Found found{current, rest, std::nullopt};
  // Without an argument rule, only the root refuses words that name no subcommand.
  if (!current->ArgsRule && current->HasSubCommands() && !current->Parent()) {
    const auto left = CandidateWords(rest, *current);
    if (!left.empty()) {
      found.error = Error{"unknown command " + Quote(left.front()) + " for " +
                          Quote(current->CommandPath()) + SuggestionBlock(*current, left.front())};
    }
  }
  return found;
}

}  // namespace ombrix::cli
