/*
 * Exercises flag definition, parsing and usage text through the public interface of the flag set.
 * Most tests build a Cells object, whose constructor binds two switches and two texts to its own
 * members, pass word lists to Parse, and then read those members, the positional words or the
 * error text. Parsed values stay in the members, so the table tests build a new object for each
 * case.
 */
#include "pkg/cli/flag.hpp"

#include <gtest/gtest.h>

namespace ombrix::cli {
namespace {

// The flags hold pointers to the four members declared above the set, so an object has to stay
// where it was built while its set is in use.
struct Cells {
  bool verbose = false;
  bool noauth = false;
  std::string path;
  std::string name;
  FlagSet set;
  Cells() {
    set.AddBool(&verbose, "verbose", "", false, "talk more");
    set.AddBool(&noauth, "noauth", "n", false, "no auth");
    set.AddString(&path, "path", "p", ".", "the path");
    set.AddString(&name, "name", "", "", "a name");
  }
};

TEST(ParseBoolText, AcceptsExactlyTheTwelveSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBoolText(yes), true);
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBoolText(no), false);
  // Matching is exact: mixed case such as "tRUE" and a leading space are refused, not normalised.
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"})
    EXPECT_EQ(ParseBoolText(bad), std::nullopt);
}

TEST(FlagSet, DefaultsAreStoredAtDefinition) {
  Cells c;
  EXPECT_FALSE(c.noauth);
  EXPECT_EQ(c.path, ".");
  EXPECT_FALSE(c.set.Lookup("path")->Changed);
}

TEST(FlagSet, ParsesValuesAndKeepsPositionalWords) {
  Cells c;
  // In "-np" the n is a switch and p, last in the group, takes the next word "x". "--name=" stores
  // an empty text that still counts as given. A lone "-" is positional, and "--" itself is dropped
  // while all words after it are kept, even "-n".
  ASSERT_TRUE(c.set.Parse({"a", "--verbose", "-", "-np", "x", "--name=", "b", "--", "-n", "--zz"}));
  EXPECT_TRUE(c.verbose);
  EXPECT_TRUE(c.noauth);
  EXPECT_EQ(c.path, "x");
  EXPECT_EQ(c.name, "");
  EXPECT_TRUE(c.set.Lookup("name")->Changed);
  // A name that was not defined gives a null pointer; the set adds no help flag by itself.
  EXPECT_FALSE(c.set.Lookup("help"));
  EXPECT_EQ(c.set.Args(), (std::vector<std::string>{"a", "-", "b", "-n", "--zz"}));
}

TEST(FlagSet, ErrorsNameTheWordAsGiven) {
  // For "-nxp" the message quotes "-xp", because n was already consumed when x failed. In
  // "--bogus=x=y" the name ends at the first "=".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=x=y"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-nxp"}, "unknown shorthand flag: 'x' in -xp"},
      {{"--path"}, "flag needs an argument: --path"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"-nnp"}, "flag needs an argument: 'p' in -p"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--="}, "bad flag syntax: --="},
      {{"--verbose=no"},
       "invalid argument \"no\" for \"--verbose\" flag: bool conversion: parsing \"no\": invalid "
       "syntax"},
      {{"-n=\"x\""},
       "invalid argument \"\\\"x\\\"\" for \"-n, --noauth\" flag: bool conversion: parsing "
       "\"\\\"x\\\"\": invalid syntax"},
      {{"--noauth="},
       "invalid argument \"\" for \"-n, --noauth\" flag: bool conversion: parsing \"\": invalid "
       "syntax"},
      // The first error ends parsing.
      {{"--bogus", "--path"}, "unknown flag: --bogus"},
  };
  for (const auto& [words, want] : cases) {
    Cells c;
    auto parsed = c.set.Parse(words);
    ASSERT_FALSE(parsed) << want;
    EXPECT_EQ(parsed.error().text, want);
  }
}

TEST(FlagSet, ShortGroupValueForms) {
  struct Case {
    std::vector<std::string> words;
    bool noauth;
    std::string path;
  };
  // "-p=/srv" drops the "=", but in "-p=" nothing follows it, so the "=" itself becomes the value.
  // A text flag takes the next word even when it looks like a flag: "-p", "-n" leaves noauth
  // false.
  const std::vector<Case> cases = {
      {{"-p=/srv"}, false, "/srv"},    {{"-p/srv"}, false, "/srv"}, {{"-pn"}, false, "n"},
      {{"-np", "/srv"}, true, "/srv"}, {{"-p", "-n"}, false, "-n"}, {{"-n=0"}, false, "."},
      {{"-p="}, false, "="},           {{"-test.v"}, false, "."},   {{"-p", ""}, false, ""},
  };
  for (const auto& c : cases) {
    Cells cells;
    ASSERT_TRUE(cells.set.Parse(c.words)) << c.words.front();
    EXPECT_EQ(cells.noauth, c.noauth) << c.words.front();
    EXPECT_EQ(cells.path, c.path) << c.words.front();
  }
}

TEST(FlagSet, UsagesAlignHelpTextsAndShowDefaults) {
  Cells c;
  bool on = true;
  c.set.AddBool(&on, "on", "", true, "starts on");
  // AddBool returns the stored flag, so it can be hidden after definition. The null cell goes with
  // a switch that this test never parses.
  c.set.AddBool(nullptr, "secret", "", false, "hidden").Hidden = true;
  // Lines follow the long names, not the order of definition, and false or empty defaults are not
  // shown.
  EXPECT_EQ(c.set.Usages(),
            "      --name string   a name\n"
            "  -n, --noauth        no auth\n"
            "      --on            starts on (default true)\n"
            "  -p, --path string   the path (default \".\")\n"
            "      --verbose       talk more\n");
}

TEST(FlagSet, UsagesKeepLaterLinesOfAHelpTextInTheColumn) {
  FlagSet set;
  std::string value;
  set.AddString(&value, "x", "", "", "first\nsecond");
  // "second" starts in column 19, counted from 0, right under "first".
  EXPECT_EQ(set.Usages(), "      --x string   first\n                   second\n");
}

}  // namespace
}  // namespace ombrix::cli
