/*
 * Checks the lexical path functions, mostly by holding a fast way against a slower one. A table
 * fixes what cleanLexicalPath gives; joinUnderRoot is then compared with cleaning the whole joined
 * text, and joinRequestPath with joinUnderRoot on the cleaned name. A change to cleanLexicalPath
 * therefore moves the expected values of the later tests too, and only the tables would notice. No
 * file system is touched.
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

// In "/a/../../b" the first ".." cuts back to "/" and the second is dropped, as nothing lies above
// the root. In the relative "a/../.." the second ".." has nothing left to remove and stays. In
// "../../a/.." only "a" is removed, because leading ".." elements are kept. "..." is an ordinary
// name.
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
  auto [root, name, want] = GetParam();
  EXPECT_EQ(joinUnderRoot(root, name), want);
}

// The root "." disappears before a name but remains when the name is "/". A root of "/" would give
// "//x", which is not clean and so takes the cleaning path. A root with a leading ".." is cleaned
// as well and keeps it.
INSTANTIATE_TEST_SUITE_P(Table, JoinUnderRoot,
                         testing::Values(std::tuple{"/srv/share", "/a/b", "/srv/share/a/b"},
                                         std::tuple{".", "/a/b", "a/b"}, std::tuple{"", "/a", "a"},
                                         std::tuple{".", "/", "."}, std::tuple{"/", "/x", "/x"},
                                         std::tuple{"/srv/share/", "/", "/srv/share"},
                                         std::tuple{"../up", "/index.html", "../up/index.html"}),
                         namedBy([](const auto& c) {
                           // Roots repeat in the table, so the case name needs the lookup name as
                           // well to be unique.
                           return std::string(std::get<0>(c)) + " " + std::string(std::get<1>(c));
                         }));

// Joining takes a short cut when the joined path is clean already; over every combination of
// awkward elements it must agree with cleaning the root, a slash and the name.
TEST(JoinUnderRoot, AgreesWithCleaningTheJoinedPath) {
  const std::vector<std::string> roots = {"", ".", "/", "/srv", "/srv/", "rel", "../up", "/a/.."};
  const std::vector<std::string> elements = {"", ".", "..", "a", "bc", "..."};
  std::vector<std::string> names;
  for (const auto& x : elements)
    for (const auto& y : elements)
      for (const char* lead : {"", "/"})
        for (const char* tail : {"", "/"}) names.push_back(lead + x + "/" + y + tail);
  for (const auto& x : elements) names.push_back("/" + x);
  // An empty root is replaced by "." in the expected value, since "" + "/" would turn a relative
  // path into a rooted one.
  for (const auto& root : roots)
    for (const auto& name : names)
      EXPECT_EQ(joinUnderRoot(root, name),
                cleanLexicalPath((root.empty() ? std::string(".") : root) + "/" + name))
          << root << " + " << name;
}

// The request path joined in one pass must be the cleaned request path joined the slow
// way, under every kind of root, for clean and unclean paths alike; a NUL byte that survives
// cleaning refuses the path, one that cleaning drops does not.
TEST(JoinRequestPath, AgreesWithJoiningTheCleanedPath) {
  // The 300-byte root exceeds the 256 bytes of FsPath::kInlineRoom and so forces the heap, as the
  // long path below does under short roots.
  const std::vector<std::string> roots = {
      "", ".", "/", "/srv", "/srv/", "rel", "../up", "/a/..", std::string(300, 'r')};
  // ".b", "..c" and "..." begin with dots but are ordinary names, which the one-pass check must
  // not mistake for "." or "..". The explicit length 3 keeps the NUL inside the last element;
  // "/n\0l/.." cleans to "/" and is accepted.
  const std::vector<std::string> elements = {"",   ".",   "..",  "a",
                                             ".b", "..c", "...", std::string("n\0l", 3)};
  std::vector<std::string> paths = {"/", std::string("/") + std::string(300, 'p')};
  for (const auto& x : elements) {
    paths.push_back("/" + x);
    for (const auto& y : elements)
      for (const char* tail : {"", "/"}) paths.push_back("/" + x + "/" + y + tail);
  }
  for (const auto& root : roots) {
    // joinRequestPath requires a root from cleanRoot, while joinUnderRoot below gets the raw one
    // and cleans for itself.
    std::string cleaned = cleanRoot(root);
    for (const auto& path : paths) {
      std::string name = cleanLexicalPath(path);
      FsPath joined;
      bool accepted = joinRequestPath(joined, cleaned, path);
      EXPECT_EQ(accepted, name.find('\0') == std::string::npos) << root << " + " << path;
      if (!accepted) continue;
      std::string want = joinUnderRoot(root, name);
      EXPECT_EQ(joined.view(), want) << root << " + " << path;
      EXPECT_EQ(std::string_view(joined.c_str()), want) << "NUL-terminated";
    }
  }
}

// A name that is not rooted would join beside the root ("/srv" and ".." give "/srv.."):
// it is refused, whatever else it holds.
TEST(JoinRequestPath, RefusesANameThatIsNotRooted) {
  // The three roots stand for the three ways of joining. Under "." the join drops the name's first
  // byte, taking it for the slash, so "x" would lose its only letter.
  for (std::string_view root : {".", "/", "/srv"})
    for (std::string_view name : {"", "x", "..", "a/b", ".", "x/../.."}) {
      FsPath joined;
      EXPECT_FALSE(joinRequestPath(joined, root, name)) << root << " + " << name;
    }
}

TEST(FsPath, ShortAndLongPathsAndReuse) {
  FsPath path;
  path.assign("/srv", "/a");
  EXPECT_EQ(path.view(), "/srv/a");
  std::string longTail(FsPath::kInlineRoom, 'x');
  // 4 + 256 bytes do not fit the inline buffer, which holds at most 255 and the NUL.
  path.assign("/srv", longTail);
  EXPECT_EQ(path.view(), "/srv" + longTail);
  EXPECT_EQ(std::string_view(path.c_str()), "/srv" + longTail);
  // Going back to a short path must empty the heap string, because c_str() picks the inline buffer
  // only when that string is empty.
  path.assign({}, "b");
  EXPECT_EQ(path.view(), "b");
  EXPECT_EQ(std::string_view(path.c_str()), "b");
}

// For "/a/b/" the end moves from 5 to 4, the last slash before it is at 2, and the one byte from 3
// is "b". In "//" no byte is left after the slashes are skipped, which gives "/".
TEST(LastElement, Table) {
  EXPECT_EQ(lastElement("/a/b"), "b");
  EXPECT_EQ(lastElement("/a/b/"), "b");
  EXPECT_EQ(lastElement("/my dir"), "my dir");
  EXPECT_EQ(lastElement("/"), "/");
  EXPECT_EQ(lastElement("//"), "/");
  EXPECT_EQ(lastElement(""), ".");
  EXPECT_EQ(lastElement("name"), "name");
}

}  // namespace
}  // namespace ombrix::fileserver
