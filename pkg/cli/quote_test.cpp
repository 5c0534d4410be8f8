/*
 * Compares the quoting functions with exact expected texts, covering escapes, printable non-ASCII
 * characters, invisible characters and malformed UTF-8. The list tests also show when a word falls
 * back from back quotes to double quotes.
 */
#include "pkg/cli/quote.hpp"

#include <gtest/gtest.h>

namespace ombrix::cli {
namespace {

TEST(Quote, EscapesWhatIsNotShownAsItIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"htp", "\"htp\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\tb\nc\rd\a\b\f\v", "\"a\\tb\\nc\\rd\\a\\b\\f\\v\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII stays
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // euro sign
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},               // zero width space
      {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte order mark
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},       // private use, plane 15
      {"bad\xff", "\"bad\\xff\""},                   // not UTF-8
      {"\xc3", "\"\\xc3\""},                         // cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // surrogate
      {"'single'", "\"'single'\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(QuoteChar, ShowsOneByteInSingleQuotes) {
  EXPECT_EQ(QuoteChar('n'), "'n'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(QuoteChar('"'), "'\"'");
  EXPECT_EQ(QuoteChar('\\'), "'\\\\'");
  EXPECT_EQ(QuoteChar('\0'), "'\\x00'");
  EXPECT_EQ(QuoteChar('\n'), "'\\n'");
  EXPECT_EQ(QuoteChar(0x85), "'\\u0085'");
  EXPECT_EQ(QuoteChar(0xe9), "'\xc3\xa9'");
}

TEST(QuoteBackquotedList, BackQuotesUnlessThatWouldHideSomething) {
  EXPECT_EQ(QuoteBackquotedList({}), "[]");
  EXPECT_EQ(QuoteBackquotedList({"nosuch"}), "[`nosuch`]");
  EXPECT_EQ(QuoteBackquotedList({"nosuch", "other"}), "[`nosuch` `other`]");
  // A tab stays raw inside back quotes, and an empty word still shows as an empty pair.
  EXPECT_EQ(QuoteBackquotedList({"tab\there", ""}), "[`tab\there` ``]");
  EXPECT_EQ(QuoteBackquotedList({"a`b"}), "[\"a`b\"]");
  EXPECT_EQ(QuoteBackquotedList({"x\ny"}), "[\"x\\ny\"]");
  EXPECT_EQ(QuoteBackquotedList({"\x7f"}), "[\"\\x7f\"]");
  EXPECT_EQ(QuoteBackquotedList({"bad\xff"}), "[\"bad\\xff\"]");
  // The byte order mark would be invisible in back quotes, so the word is escaped instead.
  EXPECT_EQ(QuoteBackquotedList({"\xef\xbb\xbf"}), "[\"\\ufeff\"]");
  EXPECT_EQ(QuoteBackquotedList({"caf\xc3\xa9"}), "[`caf\xc3\xa9`]");
}

TEST(PlainList, JoinsWordsAsTheyAre) {
  EXPECT_EQ(PlainList({}), "[]");
  // The empty word leaves two spaces in a row; nothing else marks it in this form.
  EXPECT_EQ(PlainList({"http", "", "--path"}), "[http  --path]");
}

}  // namespace
}  // namespace ombrix::cli
