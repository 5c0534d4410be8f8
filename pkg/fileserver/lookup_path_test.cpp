/*
 * Checks the lexical path functions on strings alone, without touching the file system. Two tables
 * fix the results of cleanLexicalPath() and joinUnderRoot(), and a further test compares the two
 * functions with each other over generated inputs. That comparison relies on the cleaning table,
 * since cleanLexicalPath() supplies its expected values.
 */
#include "pkg/fileserver/lookup_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/case_name.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

struct PathCase {
  std::string_view input;
  std::string_view want;
};

class CleanLexicalPath : public testing::TestWithParam<PathCase> {};

TEST_P(CleanLexicalPath, Table) {
  EXPECT_EQ(cleanLexicalPath(GetParam().input), GetParam().want);
}

// In "/a/../../b" the first ".." removes "a" and the second is dropped at the root, leaving "/b".
// A relative path has no such floor: "a/../.." ends as "..", and in "../../a/.." only "a" is
// removed. Three dots are an ordinary name.
INSTANTIATE_TEST_SUITE_P(Table, CleanLexicalPath,
                         testing::Values(PathCase{"", "."}, PathCase{"/", "/"},
                                         PathCase{"//a///b/", "/a/b"}, PathCase{"/a/./b/.", "/a/b"},
                                         PathCase{"/a/../../b", "/b"}, PathCase{"/..", "/"},
                                         PathCase{"/a/b/..", "/a"}, PathCase{"a/../..", ".."},
                                         PathCase{"../../a/..", "../.."}, PathCase{"./", "."},
                                         PathCase{"a/./b", "a/b"}, PathCase{"/...", "/..."}),
                         namedBy([](const PathCase& c) { return c.input; }));

class JoinUnderRoot : public testing::TestWithParam<
                          std::tuple<std::string_view, std::string_view, std::string_view>> {};

TEST_P(JoinUnderRoot, Table) {
  // The tuple order is root, lookup name, expected path; the naming function below relies on the
  // first two positions.
  auto [root, name, want] = GetParam();
  EXPECT_EQ(joinUnderRoot(root, name), want);
}

// An empty root acts as ".", and the "." disappears when a name follows, so "" with "/a" gives
// "a". With "/" as the name, only the cleaned root is left.
INSTANTIATE_TEST_SUITE_P(Table, JoinUnderRoot,
                         testing::Values(std::tuple{"/srv/share", "/a/b", "/srv/share/a/b"},
                                         std::tuple{".", "/a/b", "a/b"}, std::tuple{"", "/a", "a"},
                                         std::tuple{".", "/", "."}, std::tuple{"/", "/x", "/x"},
                                         std::tuple{"/srv/share/", "/", "/srv/share"},
                                         std::tuple{"../up", "/index.html", "../up/index.html"}),
                         namedBy([](const auto& c) {
                           // Both inputs go into the test name, because a root such as "." occurs
                           // in more than one row.
                           return std::string(std::get<0>(c)) + " " + std::string(std::get<1>(c));
                         }));

// Joining takes a short cut when the joined path is clean already; over every combination of
// awkward elements it must agree with cleaning the root, a slash and the name.
TEST(JoinUnderRoot, AgreesWithCleaningTheJoinedPath) {
  const std::vector<std::string> roots = {"", ".", "/", "/srv", "/srv/", "rel", "../up", "/a/.."};
  const std::vector<std::string> elements = {"", ".", "..", "a", "bc", "..."};
  std::vector<std::string> names;
  // Six by six elements, with and without a slash at either end, give 144 names. Empty elements
  // produce the runs of slashes.
  for (const auto& x : elements)
    for (const auto& y : elements)
      for (const char* lead : {"", "/"})
        for (const char* tail : {"", "/"}) names.push_back(lead + x + "/" + y + tail);
  // Adds the six rooted names with a single element, which makes 150 names for each of the eight
  // roots. The expected side always inserts a slash, even before a name that starts with one;
  // cleaning folds the pair into one.
  for (const auto& x : elements) names.push_back("/" + x);
  for (const auto& root : roots)
    for (const auto& name : names)
      EXPECT_EQ(joinUnderRoot(root, name),
                cleanLexicalPath((root.empty() ? std::string(".") : root) + "/" + name))
          << root << " + " << name;
}

TEST(LastElement, Table) {
  EXPECT_EQ(lastElement("/a/b"), "b");
  EXPECT_EQ(lastElement("/a/b/"), "b");
  EXPECT_EQ(lastElement("/my dir"), "my dir");
  EXPECT_EQ(lastElement("/"), "/");
  // Stripping stops at one character, so a path made only of slashes still gives "/".
  EXPECT_EQ(lastElement("//"), "/");
  EXPECT_EQ(lastElement(""), ".");
  EXPECT_EQ(lastElement("name"), "name");
}

}  // namespace
}  // namespace ombrix::fileserver
