/*
 * Checks both escapers against tables of inputs and expected outputs, running each case through
 * the form that returns a string and the form that appends.
 */
#include "escape.hpp"

#include <gtest/gtest.h>

namespace ombrix::httpserver {
namespace {

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  // The case with a zero byte gives its length explicitly, since a view made from the bare literal
  // would stop at that byte.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"/a b/$&+,:;=@-_.~", "/a%20b/$&+,:;=@-_.~"},
      {"/q?#%", "/q%3F%23%25"},
      {"/\xc3\xa9", "/%C3%A9"},
      {std::string_view("/\0\x7f", 3), "/%00%7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePath(c.in), c.want) << c.in;
    std::string appended = "prefix";
    appendEscapedPath(appended, c.in);
    EXPECT_EQ(appended, "prefix" + std::string(c.want)) << c.in;
  }
}

TEST(HtmlEscape, ReplacesTheFiveSpecialCharacters) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"(<a href="x">&'</a>)", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;"},
      {"plain text, /path?q=1", "plain text, /path?q=1"},
      {"&&", "&amp;&amp;"},
      {"\xc3\xa9<", "\xc3\xa9&lt;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlEscape(c.in), c.want) << c.in;
    // The text already there is itself a special character, so escaping the whole of out instead
    // of just the input would show.
    std::string appended = "<";
    appendHtmlEscaped(appended, c.in);
    EXPECT_EQ(appended, "<" + std::string(c.want)) << c.in;
  }
}

}  // namespace
}  // namespace ombrix::httpserver
