/*
 * Checks the reader of a single tag and the scan for a star in a list, each against a table of
 * inputs. A tag row with no expected tag means that the reader must return nothing; its rest field
 * is then not compared.
 */
#include "pkg/fileserver/entity_tag.hpp"

#include <gtest/gtest.h>

#include "test/support/case_name.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

struct TagCase {
  std::string_view input;
  std::optional<std::string_view> tag;
  std::string_view rest;
};

class ScanEntityTag : public testing::TestWithParam<TagCase> {};

TEST_P(ScanEntityTag, ReadsOneTag) {
  const TagCase& c = GetParam();
  std::optional<ScannedTag> scanned = scanEntityTag(c.input);
  // Stops the test on a mismatch, so the expected tag is known to be present where it is
  // dereferenced below.
  ASSERT_EQ(scanned.has_value(), c.tag.has_value()) << c.input;
  if (scanned) {
    EXPECT_EQ(scanned->tag, *c.tag);
    EXPECT_EQ(scanned->rest, c.rest);
  }
}

// Blanks before the tag are trimmed, but the one between the tag and the comma stays in the rest.
// The weak prefix counts only with a capital W. A space, a 0x7F or a missing closing quote makes
// the whole tag unreadable.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanEntityTag,
    testing::Values(TagCase{"\"abc\"", "\"abc\"", ""},
                    TagCase{"  W/\"x\" , \"y\"", "W/\"x\"", " , \"y\""},
                    TagCase{"\"\"", "\"\"", ""},
                    TagCase{"\"a!#~\x80\xFF\"", "\"a!#~\x80\xFF\"", ""},
                    TagCase{"\"", std::nullopt, ""}, TagCase{"W/\"", std::nullopt, ""},
                    TagCase{"abc", std::nullopt, ""}, TagCase{"w/\"x\"", std::nullopt, ""},
                    TagCase{"\"a b\"", std::nullopt, ""}, TagCase{"\"a\x7F\"", std::nullopt, ""},
                    TagCase{"\"open", std::nullopt, ""}, TagCase{"*", std::nullopt, ""}),
    namedBy([](const TagCase& c) { return c.input; }));

struct ListCase {
  std::string_view list;
  bool star;
};

class ListScan : public testing::TestWithParam<ListCase> {};

TEST_P(ListScan, FindsStar) {
  EXPECT_EQ(listScanFindsStar(GetParam().list), GetParam().star);
}

// Commas are not required, so a star directly after a tag is found, and text behind the star does
// not matter. An unreadable element ends the scan, so the star in "x, *" is not reached.
INSTANTIATE_TEST_SUITE_P(Table, ListScan,
                         testing::Values(ListCase{"*", true}, ListCase{" \t*\r\n", true},
                                         ListCase{"\"a\", *", true},
                                         ListCase{",,\"a\",W/\"b\",*", true},
                                         ListCase{"\"a\"*", true}, ListCase{"*garbage", true},
                                         ListCase{"", false}, ListCase{"\"a\"", false},
                                         ListCase{"\"a\", \"b\"", false}, ListCase{"x, *", false},
                                         ListCase{"\"a\", x, *", false}),
                         namedBy([](const ListCase& c) { return c.list; }));

}  // namespace
}  // namespace ombrix::fileserver
