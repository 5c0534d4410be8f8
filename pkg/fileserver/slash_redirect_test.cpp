#include "pkg/fileserver/slash_redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "test/support/case_name.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

struct SlashCase {
  std::string_view path;  // decoded request path
  bool isDirectory;
  std::optional<std::string_view> location;
};

class SlashRedirect : public ::testing::TestWithParam<SlashCase> {};

TEST_P(SlashRedirect, LeadsToTheName) {
  const SlashCase& c = GetParam();
  std::optional<std::string> got = canonicalRedirect(c.path, c.isDirectory);
  ASSERT_EQ(got.has_value(), c.location.has_value()) << c.path;
  if (got) {
    EXPECT_EQ(*got, *c.location) << c.path;
  }
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, SlashRedirect,
    ::testing::Values(
        // Canonical already.
        SlashCase{"/", true, std::nullopt}, SlashCase{"/docs/", true, std::nullopt},
        SlashCase{"/a.txt", false, std::nullopt},
        // Plain names, a blank inside and bytes above 0x7F stay as they are.
        SlashCase{"/docs", true, "docs/"}, SlashCase{"/a/b/docs", true, "docs/"},
        SlashCase{"/my dir", true, "my dir/"}, SlashCase{"/café", true, "café/"},
        SlashCase{"/R&D;x=1,y+z@w:v~$", true, "R&D;x=1,y+z@w:v~$/"},
        SlashCase{"/a.txt/", false, "../a.txt"}, SlashCase{"/a/b c.txt/", false, "../b c.txt"},
        // A fragment, a query and an escape begin nowhere but where the name says.
        SlashCase{"/link to dir #1", true, "link to dir %231/"}, SlashCase{"/q?d", true, "q%3Fd/"},
        SlashCase{"/100%", true, "100%25/"}, SlashCase{"/%41", true, "%2541/"},
        SlashCase{"/q?.txt/", false, "../q%3F.txt"}, SlashCase{"/100%/", false, "../100%25"},
        SlashCase{"/#h/", false, "../%23h"},
        // Control bytes, which a header value cannot carry.
        SlashCase{"/nl\nd", true, "nl%0Ad/"}, SlashCase{"/cr\rd", true, "cr%0Dd/"},
        SlashCase{"/tab\td", true, "tab%09d/"}, SlashCase{"/del\x7f", true, "del%7F/"},
        SlashCase{"/\x01\x1f", true, "%01%1F/"}, SlashCase{"/nul\0d"sv, true, "nul%00d/"},
        SlashCase{"/nl\n.txt/", false, "../nl%0A.txt"},
        // Blanks at either end of the name, which the header value would lose.
        SlashCase{"/ lead", true, "%20lead/"}, SlashCase{"/trail ", true, "trail%20/"},
        SlashCase{"/  two  ", true, "%20 two %20/"}, SlashCase{"/ ", true, "%20/"},
        SlashCase{"/end /", false, "../end%20"}, SlashCase{"/ lead.txt/", false, "../%20lead.txt"},
        // A file asked as the root or as "." has no name to go back to.
        SlashCase{"/x/./", false, "../"}),
    namedBy(&SlashCase::path));

}  // namespace
}  // namespace ombrix::fileserver
