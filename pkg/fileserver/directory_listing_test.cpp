/*
 * Checks the directory listing from single lines up to whole pages, and reading against real
 * directories made on disk. The randomized tests compare the fast code with a slower way to the
 * same answer: the line with its href and escaped text, the sort with an ordered set, the compact
 * page with lines made one by one. Each starts its generator from a fixed seed.
 */
#include "pkg/fileserver/directory_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/httpserver/escape.hpp"
#include "test/support/case_name.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

namespace fs = std::filesystem;

// The views point at string literals in the table below, which live as long as the program, so a
// case can be kept by the test framework without owning its text.
struct LineCase {
  std::string_view name;
  bool isDirectory;
  std::string_view line;
};

class ListingLine : public testing::TestWithParam<LineCase> {};

TEST_P(ListingLine, EncodesHrefAndEscapesText) {
  std::string out;
  appendListingLine(out, GetParam().name, GetParam().isDirectory);
  EXPECT_EQ(out, GetParam().line);
}

// The lone "*" has two rows because only a file keeps it bare in the href; a directory's becomes
// "%2A/". A ":" brings "./" in front for both kinds, and "&" stays as it is in the href but is
// escaped in the text.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingLine,
    testing::Values(
        LineCase{"a b.txt", false, "<a href=\"a%20b.txt\">a b.txt</a>\n"},
        LineCase{"docs", true, "<a href=\"docs/\">docs/</a>\n"},
        LineCase{"x:y", false, "<a href=\"./x:y\">x:y</a>\n"},
        LineCase{"x:y", true, "<a href=\"./x:y/\">x:y/</a>\n"},
        LineCase{"R&D.txt", false, "<a href=\"R&D.txt\">R&amp;D.txt</a>\n"},
        LineCase{"q?.txt", false, "<a href=\"q%3F.txt\">q?.txt</a>\n"},
        LineCase{"résumé.pdf", false, "<a href=\"r%C3%A9sum%C3%A9.pdf\">résumé.pdf</a>\n"},
        LineCase{"lib", false, "<a href=\"lib\">lib</a>\n"},
        LineCase{"#1 100%", false, "<a href=\"%231%20100%25\">#1 100%</a>\n"},
        LineCase{
            "<b>\"it's\"</b>", false,
            "<a href=\"%3Cb%3E%22it%27s%22%3C/b%3E\">&lt;b&gt;&#34;it&#39;s&#34;&lt;/b&gt;</a>\n"},
        LineCase{"*", false, "<a href=\"*\">*</a>\n"},
        LineCase{"*", true, "<a href=\"%2A/\">*/</a>\n"},
        LineCase{".hidden", false, "<a href=\".hidden\">.hidden</a>\n"},
        LineCase{"-._~$&+,:;=@", false, "<a href=\"./-._~$&+,:;=@\">-._~$&amp;+,:;=@</a>\n"},
        LineCase{"!'()[]{}\\^`|", false,
                 "<a href=\"%21%27%28%29%5B%5D%7B%7D%5C%5E%60%7C\">!&#39;()[]{}\\^`|</a>\n"},
        LineCase{"tab\tnl\n\x7F\xFF", false,
                 "<a href=\"tab%09nl%0A%7F%FF\">tab\tnl\n\x7F\xFF</a>\n"}),
    namedBy([](const LineCase& c) { return std::string(c.name) + (c.isDirectory ? " dir" : ""); }));

// Names made of plain bytes take a shorter road; every name must still come out as its href
// and its escaped text make it.
TEST(ListingLine, EveryNameAsItsHrefAndEscapedTextMakeIt) {
  const std::string plain = "azAZ09-_.~$+,;=@";
  // These bytes are changed by at least one of the two escapes, or, like ":", change the href's
  // start. They are picked singly, so the two bytes of "é" also turn up alone, as text that is not
  // valid UTF-8.
  const std::string other = "&:*<>\"' %#?\t\x7f\xc3\xa9";
  std::mt19937 random(11);
  int plainNames = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    const std::size_t length = 1 + random() % 12;
    bool allPlain = true;
    for (std::size_t i = 0; i < length; ++i) {
      // One byte in 16 comes from the other set, so a 12-byte name is plain with a chance of
      // (15/16)^12, about 46%, and a single byte with 94%. Both roads get many names.
      const bool pickPlain = random() % 16 != 0;
      allPlain = allPlain && pickPlain;
      const std::string& from = pickPlain ? plain : other;
      name += from[random() % from.size()];
    }
    plainNames += allPlain;
    const bool isDirectory = random() % 2 == 0;
    const std::string slash = isDirectory ? "/" : "";
    // The expected href is made from the display name, slash included, while the function under
    // test takes the bare name and the flag: the two must agree.
    const std::string expected = "<a href=\"" + listingHref(name + slash) + "\">" +
                                 httpserver::htmlEscape(name) + slash + "</a>\n";
    // Text already in the string shows that the line is appended and that nothing before it is
    // touched.
    std::string out = "before ";
    appendListingLine(out, name, isDirectory);
    ASSERT_EQ(out, "before " + expected) << name;
  }
  // Guards the test itself: about two thirds of the 20000 names should be plain, so a much lower
  // count would mean the short road is hardly tried.
  EXPECT_GT(plainNames, 5000);
}

// A new directory for one test, deleted with all its content when the object goes out of scope,
// also when an ASSERT leaves the test early.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "ombrix-listing-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable buffer, not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void file(const std::string& name) { std::ofstream(path_ / name) << "x"; }

 private:
  fs::path path_;
};

// Puts order and type in one string: each name ends with a space, a directory's with "/" before
// it.
std::string listOrder(const DirectoryEntries& entries) {
  std::string out;
  for (const auto& entry : entries.entries()) {
    out += entries.name(entry);
    out += entry.isDirectory ? "/ " : " ";
  }
  return out;
}

TEST(ReadDirectory, EntriesWithTheirOwnTypeSortedAsBytes) {
  ScratchDir dir;
  for (const char* name : {"b", "A", "a", "B.txt", "a.txt", ".dot", "\xC3\xA9"}) dir.file(name);
  fs::create_directory(dir.path() / "sub");
  // The link leads to a directory but must be listed without a slash, since an entry counts by its
  // own type.
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto entries = readDirectory(fd);
  ::close(fd);
  ASSERT_TRUE(entries) << entries.error().text;
  entries->sortByName();
  // Byte order puts "." (0x2E) before capitals, capitals before small letters, and the 0xC3 of "é"
  // last; "a" precedes "a.txt", which it starts.
  EXPECT_EQ(listOrder(*entries), ".dot A B.txt a a.txt b link sub/ \xC3\xA9 ");
}

// The sort compares a number made of the bytes after the names' shared start: checked
// against comparing the names as bytes, over names that share long starts, end inside the
// number's bytes, hold bytes above 0x7F and differ only past the number.
TEST(SortByName, OrdersAsTheBytesDo) {
  std::mt19937 random(7);
  // 0x7F next to 0x80 would show a key built from signed chars, which would sort 0x80 first.
  const std::string wide = std::string("aAz09-._~ ") + "\x7F\x80\xC3\xA9\xFF";
  // Names of three letters share their first 8 bytes past the shared start often.
  const std::string narrow = "ab\xFF";
  for (int round = 0; round < 400; ++round) {
    const std::string& alphabet = round % 2 == 0 ? wide : narrow;
    const std::string shared(random() % 12, 'p');
    // The set both drops duplicates and gives the expected order, since std::string compares its
    // bytes as unsigned.
    std::set<std::string> names;
    // Now and then a directory of thousands of names.
    const int count = round % 25 == 0 ? 3000 : 1 + static_cast<int>(random() % 60);
    while (static_cast<int>(names.size()) < count) {
      std::string name = shared;
      // Up to 19 bytes follow the shared start, so names end before, at and beyond the 8 bytes of
      // the key. With three letters, two long tails agree on all 8 once in 3^8 = 6561 pairs.
      const std::size_t extra = random() % 20;
      for (std::size_t i = 0; i < extra; ++i) name += alphabet[random() % alphabet.size()];
      if (!name.empty()) names.insert(name);
    }
    std::vector<std::string> shuffled(names.begin(), names.end());
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    DirectoryEntries entries;
    for (const std::string& n : shuffled) entries.add(n, false);
    entries.sortByName();
    std::vector<std::string> got;
    for (const auto& e : entries.entries()) got.emplace_back(entries.name(e));
    ASSERT_EQ(got, std::vector<std::string>(names.begin(), names.end())) << "round " << round;
  }
}

// The page as the entries give it, line by line.
std::string pageOf(const DirectoryEntries& sorted) {
  std::string page;
  for (const auto& e : sorted.entries()) appendListingLine(page, sorted.name(e), e.isDirectory);
  return page;
}

// Whatever the size of its blocks and of the pieces asked for, the compact page gives the
// same lines as the entries, stops right after the line that fills a piece, and gives its
// blocks back as their lines go out.
TEST(ListingPage, SameLinesInPiecesAndBlocksGivenBack) {
  std::mt19937 random(5);
  const std::string alphabet = "az09-. &:*<>\"'%\xC3\xA9";
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> names;
    const std::size_t count = round % 50 == 0 ? 2000 : random() % 40;
    while (names.size() < count) {
      std::string name;
      for (std::size_t i = 1 + random() % 30; i > 0; --i)
        name += alphabet[random() % alphabet.size()];
      names.insert(name);
    }
    DirectoryEntries entries;
    // The set hands the names over in byte order, which ListingPage relies on, as it does not
    // sort.
    for (const std::string& n : names) entries.add(n, random() % 3 == 0);
    const std::string whole = pageOf(entries);
    // Sizes run from 1 to 2048 bytes. At 1 no two names fit together, so each gets a block of its
    // own.
    const std::size_t blockBytes = std::size_t{1} << (random() % 12);
    const std::size_t fill = 1 + random() % 600;
    ListingPage page(entries, blockBytes);
    std::string got, piece;
    std::size_t held = page.heldBytes();
    while (page.appendLines(piece, fill)) {
      ASSERT_GE(piece.size(), fill);
      got += piece;
      // The fill is measured against the whole string, so a piece left in place would end the next
      // call after one line.
      piece.clear();
      ASSERT_LE(page.heldBytes(), held);
      held = page.heldBytes();
    }
    // The call that returns false may still have appended a last, short piece.
    got += piece;
    ASSERT_EQ(got, whole) << "round " << round;
    EXPECT_EQ(page.heldBytes(), 0u);
    EXPECT_FALSE(page.appendLines(piece, fill));
  }
}

// A page holds the names and one byte each (two for a directory), however many blocks.
TEST(ListingPage, HoldsTheNamesAndLittleElse) {
  DirectoryEntries entries;
  std::size_t nameBytes = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string name = "entry-" + std::to_string(i);
    nameBytes += name.size();
    entries.add(name, i % 10 == 0);
  }
  entries.sortByName();
  ListingPage page(entries, 4096);
  // Every name has its NUL, 20000 bytes, and every tenth is a directory with a "/", 2000 more.
  EXPECT_EQ(page.heldBytes(), nameBytes + 20000 + 2000);
  std::string piece;
  ASSERT_TRUE(page.appendLines(piece, 64 * 1024));
  // The line of "entry-12345" takes 38 bytes and its stored name 12, so 64 KiB of lines use up
  // about 20 KiB of names. Blocks are given back whole, so up to 4 KiB of that may still be held.
  EXPECT_LT(page.heldBytes(), nameBytes + 20000 + 2000 - 16 * 1024);
}

TEST(ReadDirectory, EmptyDirectory) {
  ScratchDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto entries = readDirectory(fd);
  ::close(fd);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->entries().empty());
}

TEST(ReadDirectory, ManyEntriesSpanSeveralReads) {
  // A record here takes about 56 bytes, so a 64 KiB buffer holds some 1170 and 3000 entries need
  // at least three reads.
  ScratchDir dir;
  constexpr int kCount = 3000;  // far more records than one read returns
  for (int i = 0; i < kCount; ++i) dir.file("entry-with-a-longer-name-" + std::to_string(i));
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto entries = readDirectory(fd);
  ::close(fd);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->entries().size(), static_cast<std::size_t>(kCount));
}

TEST(ReadDirectory, FailsOnAFile) {
  ScratchDir dir;
  dir.file("plain");
  // Without O_DIRECTORY the open succeeds, so the error comes from reading the entries.
  int fd = ::open((dir.path() / "plain").c_str(), O_RDONLY | O_CLOEXEC);
  auto entries = readDirectory(fd);
  ::close(fd);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().errnum, ENOTDIR);
  EXPECT_EQ(entries.error().text, "Not a directory");
}

}  // namespace
}  // namespace ombrix::fileserver
