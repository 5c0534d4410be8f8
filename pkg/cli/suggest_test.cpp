/*
 * Checks the edit distance on its own, then the suggestions on small command trees built in each
 * test. The trees mix runnable, hidden, help and non-runnable commands, so an empty result can
 * come from the availability filter as well as from the distance.
 */
#include "pkg/cli/suggest.hpp"

#include <gtest/gtest.h>

namespace ombrix::cli {
namespace {

TEST(LevenshteinDistance, CountsByteEdits) {
  // The last pair shows that bytes are counted, not letters: the two-byte letter becomes "e" by
  // one substitution and one deletion, hence 2. A swap such as "ab" to "ba" also costs 2.
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"", "", 0},         {"", "http", 4},      {"http", "", 4},          {"htp", "http", 1},
      {"hepl", "http", 3}, {"hel", "http", 3},   {"kitten", "sitting", 3}, {"http", "http", 0},
      {"ab", "ba", 2},     {"\xc3\xa9", "e", 2},
  };
  for (const auto& [a, b, want] : cases)
    EXPECT_EQ(LevenshteinDistance(a, b), want) << a << "/" << b;
}

Command* addChild(Command& parent, const std::string& use, bool runnable, bool hidden = false) {
  auto child = std::make_unique<Command>();
  child->Use = use;
  child->Hidden = hidden;
  if (runnable) child->Run = [](Command&, const Args&, Io&) -> Result<void> { return {}; };
  return &parent.AddCommand(std::move(child));
}

TEST(SuggestionsFor, CloseNamesAndPrefixesOfAvailableCommands) {
  Command root;
  root.Use = "prog";
  addChild(root, "http", true);
  Command* help = addChild(root, "help", true);
  root.SetHelpCommand(help);
  addChild(root, "serve", true);
  addChild(root, "secret", true, true);
  addChild(root, "shelf", false);  // neither runnable nor a parent: not available

  EXPECT_EQ(SuggestionsFor(root, "htp"), std::vector<std::string>{"http"});
  EXPECT_EQ(SuggestionsFor(root, "HTTP"), std::vector<std::string>{"http"});
  // "help" is one edit away and begins with "hel", so it is missing only because the command set
  // as the help command does not count as available; "http" is three edits away.
  EXPECT_EQ(SuggestionsFor(root, "hel"), std::vector<std::string>{});
  EXPECT_EQ(SuggestionsFor(root, "se"), std::vector<std::string>{"serve"});
  EXPECT_EQ(SuggestionsFor(root, "secret"), std::vector<std::string>{});
  EXPECT_EQ(SuggestionsFor(root, "shelf"), std::vector<std::string>{});
  EXPECT_EQ(SuggestionsFor(root, "htt"), std::vector<std::string>{"http"});
  EXPECT_EQ(SuggestionBlock(root, "zzzzzz"), "");
  EXPECT_EQ(SuggestionBlock(root, "htp"), "\n\nDid you mean this?\n\thttp\n");
}

TEST(SuggestionsFor, KeepsTheOrderInWhichCommandsWereAdded) {
  Command root;
  root.Use = "prog";
  addChild(root, "stop", true);
  addChild(root, "start", true);
  // The names would come out the other way round if they were sorted.
  EXPECT_EQ(SuggestionsFor(root, "st"), (std::vector<std::string>{"stop", "start"}));
  // "stop" qualifies by distance, with one substitution and one insertion from "sta"; "start"
  // qualifies as a prefix too.
  EXPECT_EQ(SuggestionBlock(root, "sta"), "\n\nDid you mean this?\n\tstop\n\tstart\n");
}

}  // namespace
}  // namespace ombrix::cli
