/*
 * Checks how extensions are matched to media types, using small glob and type files written to a
 * scratch directory, so the results do not depend on the machine's own media tables. The
 * ExtensionTable tests each build a table of their own from such paths and read it back through
 * lookup. The ContentTypeProcessTable test works on the one table that typeByExtension shares
 * across the process, so its paths must be chosen before anything looks up a type. The extensionOf
 * checks need no table.
 */
#include "pkg/fileserver/extension_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/fileserver/content_type.hpp"
#include "pkg/fileserver/text_lines.hpp"

namespace ombrix::fileserver {
namespace {

namespace fs = std::filesystem;

// A scratch directory for media-table fixtures, removed with the test.
class TableFiles {
 public:
  TableFiles() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string.
    // The unique name keeps tests that run at the same time apart.
    std::string pattern = (fs::temp_directory_path() / "ombrix-tables-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TableFiles() { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    fs::path path = dir_ / name;
    // Binary mode keeps "\r\n" and zero bytes as given. The temporary stream closes at the end of
    // the statement, so the content is written out before a table is built from the path.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // Only forms the path and creates nothing: an open fails as long as the test writes no file of
  // that name.
  std::string missing(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

std::string lookup(const ExtensionTable& table, std::string_view extension) {
  return std::string(table.lookup(extension).value_or("<none>"));
}

TEST(ExtensionTable, BuiltinRowsAloneWhenNoTableOpens) {
  TableFiles files;
  // With neither list giving a file that opens, a type found below can only come from a built-in
  // row, and .txt and .bin have none.
  ExtensionTable table = ExtensionTable::build(
      {.globFiles = {files.missing("globs2")}, .typeFiles = {files.missing("mime.types")}});
  EXPECT_EQ(lookup(table, ".html"), "text/html; charset=utf-8");
  EXPECT_EQ(lookup(table, ".JPG"), "image/jpeg");
  EXPECT_EQ(lookup(table, ".HTM"), "text/html; charset=utf-8");
  EXPECT_EQ(lookup(table, ".Js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(lookup(table, ".wasm"), "application/wasm");
  EXPECT_EQ(lookup(table, ".txt"), "<none>");
  EXPECT_EQ(lookup(table, ".bin"), "<none>");
  // An empty key has lead 0 and size 0, just like a free slot. find tests the slot's key for null
  // data before it compares, so the free slot ends the search instead of matching.
  EXPECT_EQ(lookup(table, ""), "<none>");
  EXPECT_EQ(lookup(table, "."), "<none>");
  // The dot is part of the key, so the bare word finds nothing.
  EXPECT_EQ(lookup(table, "html"), "<none>");
}

// A row's extension is found in any case; one asked for in lower case finds a row written
// in capitals without a lower-cased copy of its own, and must find the same as any other case.
TEST(ExtensionTable, LowerCaseLookupFindsRowsWrittenInCapitals) {
  TableFiles files;
  std::string types = files.write("mime.types",
                                  "application/x-up UP\n"
                                  "application/x-mixed MiX\n"
                                  "application/x-umlaut \xC3\x9CX\n");  // "ÜX"
  ExtensionTable table =
      ExtensionTable::build({.globFiles = {files.missing("globs2")}, .typeFiles = {types}});
  for (std::string_view extension : {".UP", ".up", ".Up", ".uP"})
    EXPECT_EQ(lookup(table, extension), "application/x-up") << extension;
  // ".mix" has no exact row of its own; the row written as ".MiX" answers for it as the lower-case
  // form.
  for (std::string_view extension : {".MiX", ".mix", ".MIX"})
    EXPECT_EQ(lookup(table, extension), "application/x-mixed") << extension;
  // One non-ASCII byte switches the whole extension to Unicode lower-casing: Ü (C3 9C) becomes ü
  // (C3 BC), so all four spellings meet at the key ".üx".
  for (std::string_view extension : {".\xC3\x9CX", ".\xC3\x9Cx", ".\xC3\xBCx", ".\xC3\xBCX"})
    EXPECT_EQ(lookup(table, extension), "application/x-umlaut") << extension;
  // A key that merely begins like a row's key, or is cut short of it, is no match, because find
  // compares sizes as well as bytes.
  EXPECT_EQ(lookup(table, ".upx"), "<none>");
  EXPECT_EQ(lookup(table, ".u"), "<none>");
}

TEST(ExtensionTable, GlobFileRows) {
  TableFiles files;
  std::string globs = files.write("globs2",
                                  "# comment:text/x-c:*.cmt\n"
                                  "50:text/plain:*.txt\n"
                                  "50:application/x-other-js:*.js\n"
                                  "50:application/x-first:*.dup\n"
                                  "40:application/x-second:*.dup\n"
                                  "50:application/x-q:*.a?c\n"
                                  "50:application/x-star:*.tar.*\n"
                                  "50:application/x-class:*.[ch]\n"
                                  "50:application/x-short:*.\n"
                                  "50:application/x-a:*.a\n"
                                  "50:application/x-readme:README\n"
                                  "50:application/x-twofields\n"
                                  ":application/x-noweight:*.nw\n"
                                  "50:not a type:*.bad\n"
                                  "50:application/x-case:*.Mixed:cs\n"
                                  "50:text/x-crlf:*.crlf\r\n"
                                  "50:application/x-last:*.last");
  // Gives .txt and .last a different type on purpose: the expectations below hold only if type
  // files stay unread once a glob file has opened.
  std::string types = files.write("mime.types", "application/x-never txt last\n");
  ExtensionTable table = ExtensionTable::build(
      {.globFiles = {globs, files.write("globs2-second", "50:application/x-2nd:*.second\n")},
       .typeFiles = {types}});
  EXPECT_EQ(lookup(table, ".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(lookup(table, ".TXT"), "text/plain; charset=utf-8");
  EXPECT_EQ(lookup(table, ".js"), "text/javascript; charset=utf-8");  // built-in wins
  EXPECT_EQ(lookup(table, ".dup"), "application/x-first");            // earlier line wins
  EXPECT_EQ(lookup(table, ".a"), "application/x-a");
  // The fourth field, "cs", does not make the row case-sensitive: the lower-case spelling finds it
  // too.
  EXPECT_EQ(lookup(table, ".Mixed"), "application/x-case");
  EXPECT_EQ(lookup(table, ".mixed"), "application/x-case");
  // The carriage return must be dropped before the extension is taken, or the row would be keyed
  // ".crlf\r".
  EXPECT_EQ(lookup(table, ".crlf"), "text/x-crlf; charset=utf-8");
  // The file's last line counts even without a newline at its end.
  EXPECT_EQ(lookup(table, ".last"), "application/x-last");
  // A pattern with wildcards adds no row, neither under its literal text (.a?c) nor for a name it
  // would match (.abc). A commented line, a bare "*.", an empty weight and an unparsable type add
  // none either, and .second stands in a glob file after the one that opened.
  for (std::string_view skipped :
       {".cmt", ".abc", ".a?c", ".tar.*", ".[ch]", ".", ".nw", ".bad", ".second"}) {
    EXPECT_EQ(lookup(table, skipped), "<none>") << skipped;
  }
}

TEST(ExtensionTable, SecondGlobFileWhenFirstIsMissing) {
  TableFiles files;
  ExtensionTable table = ExtensionTable::build(
      {.globFiles = {files.missing("globs2"), files.write("globs2", "50:text/x-x:*.x\n")},
       .typeFiles = {files.write("mime.types", "application/x-y y\n")}});
  EXPECT_EQ(lookup(table, ".x"), "text/x-x; charset=utf-8");
  // .y is listed only in the type file, which is not read after a glob file has opened.
  EXPECT_EQ(lookup(table, ".y"), "<none>");
}

TEST(ExtensionTable, TypeFilesWhenNoGlobFileOpens) {
  TableFiles files;
  // A "#" in mid-line cuts off the rest, so conf and ini get no rows; a type without extensions
  // adds nothing; and runs of blanks or tabs count as one separator.
  std::string first = files.write("a.types",
                                  "# application/x-comment cm\n"
                                  "application/x-js js mjs\n"
                                  "text/plain txt text # conf ini\n"
                                  "application/x-single\n"
                                  "   image/x-spaced \t sp1   sp2  \n"
                                  "application/x-over over\n"
                                  "bogus notparsed\n");
  std::string second = files.write("b.types", "application/x-later over\n");
  // Unlike glob files, the type files are all read in order, and one that does not open is passed
  // over: .over can only get its final type from the file after the missing one.
  ExtensionTable table =
      ExtensionTable::build({.globFiles = {files.missing("globs2")},
                             .typeFiles = {first, files.missing("gone.types"), second}});
  EXPECT_EQ(lookup(table, ".js"), "application/x-js");  // replaces the built-in row
  EXPECT_EQ(lookup(table, ".mjs"), "application/x-js");
  EXPECT_EQ(lookup(table, ".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(lookup(table, ".text"), "text/plain; charset=utf-8");
  EXPECT_EQ(lookup(table, ".sp1"), "image/x-spaced");
  EXPECT_EQ(lookup(table, ".sp2"), "image/x-spaced");
  EXPECT_EQ(lookup(table, ".over"), "application/x-later");  // later files replace rows
  for (std::string_view skipped : {".cm", ".conf", ".ini", ".notparsed"}) {
    EXPECT_EQ(lookup(table, skipped), "<none>") << skipped;
  }
}

TEST(ExtensionTable, CharsetRuleForText) {
  TableFiles files;
  ExtensionTable table =
      ExtensionTable::build({.globFiles = {files.write("globs2",
                                                       "50:text/x-a:*.ta\n"
                                                       "50:text/x-b;charset=latin1:*.tb\n"
                                                       "50:text/x-c; Format=flowed:*.tc\n"
                                                       "50:text/x-d; charset=\"\":*.td\n"
                                                       "50:TEXT/x-e:*.te\n")},
                             .typeFiles = {}});
  EXPECT_EQ(lookup(table, ".ta"), "text/x-a; charset=utf-8");
  EXPECT_EQ(lookup(table, ".tb"), "text/x-b;charset=latin1");  // a charset keeps the text
  // Adding the charset writes the type out anew, so the parameter name comes out in lower case and
  // charset stands before format.
  EXPECT_EQ(lookup(table, ".tc"), "text/x-c; charset=utf-8; format=flowed");
  // An empty charset counts as none and is replaced.
  EXPECT_EQ(lookup(table, ".td"), "text/x-d; charset=utf-8");
  EXPECT_EQ(lookup(table, ".te"), "TEXT/x-e");  // only a literal "text/" prefix gets one
}

TEST(ExtensionTable, NonAsciiExtensionsLowerCaseByUnicode) {
  TableFiles files;
  ExtensionTable table = ExtensionTable::build(
      {.globFiles = {files.write("globs2", "50:application/x-e:*.épub\n")}, .typeFiles = {}});
  EXPECT_EQ(lookup(table, ".épub"), "application/x-e");
  EXPECT_EQ(lookup(table, ".ÉPUB"), "application/x-e");
  // A byte that is not valid UTF-8 passes through unchanged, and the letters on both sides of it
  // are still lower-cased.
  EXPECT_EQ(lowerExtension(".ÀÉ\xFFZ"), ".àé\xFFz");
}

// Rows are told apart by every byte, past the first eight too, and a table larger than the
// system's finds each of its rows.
TEST(ExtensionTable, FindsEveryRowOfALargeTable) {
  using namespace std::string_literals;
  TableFiles files;
  // The s suffix keeps the literal's full length; as a plain C string it would end at the zero
  // byte. The two nine-byte keys have the same lead and size, hence the same starting slot, and
  // only the comparison past byte eight separates them.
  std::string globs =
      "50:application/x-8:*.abcdefg\n"    // eight bytes with the dot
      "50:application/x-9a:*.abcdefgh\n"  // nine: alike for eight
      "50:application/x-9b:*.abcdefgi\n"
      "50:application/x-10:*.abcdefghi\n"
      "50:application/x-nul:*.a\0b\n"s;  // a zero byte, as a shorter key pads with
  constexpr int kRows = 5000;
  for (int i = 0; i < kRows; ++i)
    globs += "50:application/x-" + std::to_string(i) + ":*.e" + std::to_string(i) + "\n";
  ExtensionTable table =
      ExtensionTable::build({.globFiles = {files.write("globs2", globs)}, .typeFiles = {}});
  EXPECT_EQ(lookup(table, ".abcdefg"), "application/x-8");
  EXPECT_EQ(lookup(table, ".abcdefgh"), "application/x-9a");
  EXPECT_EQ(lookup(table, ".abcdefgi"), "application/x-9b");
  EXPECT_EQ(lookup(table, ".ABCDEFGI"), "application/x-9b");
  EXPECT_EQ(lookup(table, ".abcdefghi"), "application/x-10");
  // The length is given because a view made from the bare literal would stop at the zero byte and
  // ask for ".a".
  EXPECT_EQ(lookup(table, std::string_view(".a\0b", 4)), "application/x-nul");
  // .abcdefgj shares lead and size with both nine-byte rows, so the search passes over them and
  // ends at a free slot. .e5000 is one past the last generated row.
  for (std::string_view absent : {".abcdef", ".abcdefgj", ".abcdefghij", ".a", ".e", ".e5000"})
    EXPECT_EQ(lookup(table, absent), "<none>") << absent;
  // ASSERT stops at the first lost row rather than reporting thousands.
  for (int i = 0; i < kRows; ++i)
    ASSERT_EQ(lookup(table, ".e" + std::to_string(i)), "application/x-" + std::to_string(i)) << i;
}

TEST(ExtensionTable, OverlongLineEndsTheFileKeepingEarlierRows) {
  TableFiles files;
  // The run of x alone is ten bytes over the limit, whatever the prefix adds.
  std::string longLine = "50:application/x-long:*." + std::string(kMaxTableLine + 10, 'x');
  ExtensionTable table = ExtensionTable::build(
      {.globFiles = {files.write("globs2", "50:application/x-before:*.before\n" + longLine +
                                               "\n50:application/x-after:*.after\n")},
       .typeFiles = {}});
  EXPECT_EQ(lookup(table, ".before"), "application/x-before");
  // This row's own line is short, so its absence shows that reading stops at the long line and
  // does not resume after it.
  EXPECT_EQ(lookup(table, ".after"), "<none>");
}

TEST(ContentTypeProcessTable, BuiltOnceFromTheChosenPaths) {
  TableFiles files;
  // Fails if the process table has already been built, and the checks below would then run against
  // other paths; hence ASSERT.
  ASSERT_TRUE(useMediaTablePaths(
      {.globFiles = {files.write("globs2", "50:text/x-fix:*.fix\n")}, .typeFiles = {}}));
  EXPECT_EQ(typeByExtension(".fix").value_or("<none>"), "text/x-fix; charset=utf-8");
  EXPECT_EQ(typeByExtension(".PNG").value_or("<none>"), "image/png");
  EXPECT_FALSE(typeByExtension(".nothing"));
  // Once built, the table stays as it is.
  EXPECT_FALSE(useMediaTablePaths({}));
  // The refused call with empty paths must not have emptied or rebuilt the table.
  EXPECT_EQ(typeByExtension(".fix").value_or("<none>"), "text/x-fix; charset=utf-8");
}

// The extension runs from the last dot of the last path element to the end, dot included. A
// leading dot counts too, so ".bashrc" is all extension.
TEST(ContentType, ExtensionOfName) {
  EXPECT_EQ(extensionOf("a.txt"), ".txt");
  EXPECT_EQ(extensionOf("archive.tar.gz"), ".gz");
  EXPECT_EQ(extensionOf(".bashrc"), ".bashrc");
  EXPECT_EQ(extensionOf("README"), "");
  EXPECT_EQ(extensionOf("end."), ".");
  EXPECT_EQ(extensionOf("/srv/a.b/c.txt"), ".txt");
  // The dot in "a.b" belongs to a directory; the search must not cross the slash.
  EXPECT_EQ(extensionOf("/srv/a.b/README"), "");
  EXPECT_EQ(extensionOf("a.b/"), "");
}

}  // namespace
}  // namespace ombrix::fileserver
