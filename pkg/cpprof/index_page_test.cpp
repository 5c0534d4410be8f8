/*
 * Checks the index in two halves: the entries collected from the real profile table, and the HTML
 * rendered from made-up entries, so that the expected markup does not depend on the state of the
 * process.
 */
#include "pkg/cpprof/index_page.hpp"

#include <gtest/gtest.h>

namespace ombrix::cpprof {
namespace {

TEST(IndexEntries, ListsNineEntriesSortedByName) {
  const auto entries = indexEntries();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // A profile added to or removed from the table changes this list, as does renaming the task
  // profile, which appears here as "coroutine".
  EXPECT_EQ(names, (std::vector<std::string>{"allocs", "block", "cmdline", "coroutine", "heap",
                                             "mutex", "profile", "threadcreate", "trace"}));
  for (const auto& e : entries) {
    EXPECT_FALSE(e.description.empty()) << e.name;
    // The three fixed routes and the two contention profiles report a constant 0. The other counts
    // depend on what the process has done so far, so they are not checked.
    if (e.name == "cmdline" || e.name == "profile" || e.name == "trace" || e.name == "block" ||
        e.name == "mutex") {
      EXPECT_EQ(e.count, 0u) << e.name;
    }
  }
}

TEST(RenderIndexPage, WritesRowsAndEscapedDescriptions) {
  // The first entry covers the five characters that need escaping: <, >, & and both kinds of
  // quote.
  const std::vector<IndexEntry> entries = {{"a<b", 3, "x & \"y\" 'z' <w>"}, {"heap", 0, "h"}};
  const std::string page = renderIndexPage(entries);
  EXPECT_TRUE(page.starts_with("<html>\n<head>\n<title>/debug/pprof/</title>\n")) << page;
  EXPECT_TRUE(page.ends_with("</html>")) << page;
  EXPECT_NE(page.find("display:inline-block;"), std::string::npos);
  EXPECT_NE(page.find("width:6rem;"), std::string::npos);
  // Matched as one long piece, so that the order of the rows and the absence of anything between
  // them are checked too.
  EXPECT_NE(page.find("<body>\n/debug/pprof/\n<br>\n"
                      "<p>Set debug=1 as a query parameter to export in legacy text format</p>\n"
                      "<br>\nTypes of profiles available:\n<table>\n"
                      "<thead><td>Count</td><td>Profile</td></thead>\n"
                      "<tr><td>3</td><td><a href='a&lt;b?debug=1'>a&lt;b</a></td></tr>\n"
                      "<tr><td>0</td><td><a href='heap?debug=1'>heap</a></td></tr>\n"
                      "</table>\n"),
            std::string::npos)
      << page;
  // Present although the entries above do not include this profile, because the link is fixed.
  EXPECT_NE(page.find("<a href=\"coroutine?debug=2\">"), std::string::npos);
  EXPECT_NE(page.find("Profile Descriptions:\n<ul>\n"
                      "<li><div class=profile-name>a&lt;b: </div> "
                      "x &amp; &#34;y&#34; &#39;z&#39; &lt;w&gt;</li>\n"
                      "<li><div class=profile-name>heap: </div> h</li>\n</ul>\n"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace ombrix::cpprof
