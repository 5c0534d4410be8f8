/*
 * Checks the Range parser, the sum check and the Content-Range text against fixed expectations.
 * Parsing is table driven: each RangeCase goes through parseRange, and the whole result, ranges or
 * error, is compared at once. One table uses ten bytes of content and the other none, where the
 * choice between a syntax error and no overlap shifts.
 */
#include "pkg/fileserver/byte_range.hpp"

#include <gtest/gtest.h>

#include "test/support/case_name.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

using Ranges = std::vector<ByteRange>;

struct RangeCase {
  std::string_view value;
  std::int64_t size;
  // Either the ranges in the order written, as start and length rather than start and end, or the
  // error.
  std::expected<Ranges, RangeError> want;
};

class ParseRange : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseRange, Table) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(parseRange(c.value, c.size), c.want) << c.value << " size " << c.size;
}

const auto kSyntax = std::unexpected(RangeError::syntax);
const auto kNoOverlap = std::unexpected(RangeError::noOverlap);

// With ten bytes, "-3" gives start 10 - 3 = 7, "-20" is cut to the whole content, and "8-20" ends
// at byte 9, so its length is 2. An element without overlap is dropped if another one yields a
// range, but a malformed element fails the whole value, even after "10-". 18446744073709551616 is
// 2^64: after nineteen digits the value already exceeds kMax / 10, so the twentieth is refused
// instead of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    TenBytes, ParseRange,
    testing::Values(
        RangeCase{"", 10, Ranges{}}, RangeCase{"bytes=", 10, Ranges{}},
        RangeCase{"bytes= , ,", 10, Ranges{}}, RangeCase{"bytes=0-0", 10, Ranges{{0, 1}}},
        RangeCase{"bytes=-3", 10, Ranges{{7, 3}}}, RangeCase{"bytes=-20", 10, Ranges{{0, 10}}},
        RangeCase{"bytes=5-", 10, Ranges{{5, 5}}}, RangeCase{"bytes=8-20", 10, Ranges{{8, 2}}},
        RangeCase{"bytes=9-9", 10, Ranges{{9, 1}}}, RangeCase{"bytes=10-", 10, kNoOverlap},
        RangeCase{"bytes=-0", 10, kNoOverlap}, RangeCase{"bytes=10-,0-1", 10, Ranges{{0, 2}}},
        RangeCase{"bytes=10-,20-30", 10, kNoOverlap}, RangeCase{"bytes=5-3", 10, kSyntax},
        RangeCase{"Bytes=0-1", 10, kSyntax}, RangeCase{"bytes =0-1", 10, kSyntax},
        RangeCase{"bytes=0-1,x", 10, kSyntax}, RangeCase{"bytes=a-b", 10, kSyntax},
        RangeCase{"bytes=10-,x", 10, kSyntax}, RangeCase{"bytes=--3", 10, kSyntax},
        RangeCase{"bytes=-", 10, kSyntax}, RangeCase{"bytes=1-2-3", 10, kSyntax},
        RangeCase{"bytes=0x1-2", 10, kSyntax}, RangeCase{"bytes=-9223372036854775808", 10, kSyntax},
        RangeCase{"bytes=0-9223372036854775808", 10, kSyntax},
        RangeCase{"bytes=0-9223372036854775807", 10, Ranges{{0, 10}}},
        RangeCase{"bytes=+1-+2", 10, Ranges{{1, 2}}}, RangeCase{"bytes=-+3", 10, Ranges{{7, 3}}},
        RangeCase{"bytes= 1 - 2 ,\t3-4\r\n", 10, Ranges{{1, 2}, {3, 2}}},
        RangeCase{"bytes=0-0,2-2", 10, Ranges{{0, 1}, {2, 1}}},
        RangeCase{"bytes=5-9,0-1,5-9", 10, Ranges{{5, 5}, {0, 2}, {5, 5}}},
        RangeCase{"bytes=0-5,3-9", 10, Ranges{{0, 6}, {3, 7}}},
        // Past the end, whatever follows the dash is left unread.
        RangeCase{"bytes=10-abc", 10, kNoOverlap},
        RangeCase{"bytes=10-abc,1-1", 10, Ranges{{1, 1}}},
        RangeCase{"bytes=0000000000000000000000001-2", 10, Ranges{{1, 2}}},
        RangeCase{"bytes=0-18446744073709551616", 10, kSyntax},
        RangeCase{"bytes=0-92233720368547758070", 10, kSyntax},
        RangeCase{"bytes=1 2-3", 10, kSyntax}, RangeCase{"bytes=1-2 3", 10, kSyntax},
        RangeCase{"bytes=-3 4", 10, kSyntax}, RangeCase{"bytes=5", 10, kSyntax},
        RangeCase{"bytes=1/-2", 10, kSyntax}, RangeCase{"bytes=0-1:", 10, kSyntax},
        RangeCase{"bytes=0-1,", 10, Ranges{{0, 2}}}, RangeCase{"bytes=+-1", 10, kSyntax}),
    namedBy(&RangeCase::value));

// With size 0 every valid start is past the end and the rest of its element goes unread, so "5-3"
// is no overlap here but a syntax error for ten bytes. "x" still fails, because the number is read
// before it is compared with the size.
INSTANTIATE_TEST_SUITE_P(EmptyContent, ParseRange,
                         testing::Values(RangeCase{"bytes=0-", 0, kNoOverlap},
                                         RangeCase{"bytes=-5", 0, kNoOverlap},
                                         RangeCase{"bytes=5-3", 0, kNoOverlap},
                                         RangeCase{"bytes=x", 0, kSyntax}),
                         namedBy(&RangeCase::value));

TEST(ByteRange, RangesExceedSize) {
  EXPECT_FALSE(rangesExceedSize({}, 0));
  EXPECT_FALSE(rangesExceedSize({{0, 5}, {5, 5}}, 10));
  // Overlapping bytes count twice: 6 + 7 = 13 exceeds 10, though the two ranges cover just ten
  // bytes. A sum equal to the size, as above, does not exceed it.
  EXPECT_TRUE(rangesExceedSize({{0, 6}, {3, 7}}, 10));
  constexpr std::int64_t kMax = INT64_MAX;
  // The first range leaves size - total at 0, so the second one returns true before an addition
  // could overflow.
  EXPECT_TRUE(rangesExceedSize({{0, kMax}, {0, kMax}, {0, kMax}}, kMax));
}

// The end in the text is inclusive: start 7 and length 3 give 7 + 3 - 1 = 9. text() points into
// the temporary object, which lives until the comparison is done, so the view must not be kept
// beyond it.
TEST(ByteRange, ContentRange) {
  EXPECT_EQ(ContentRange({0, 1}, 10).text(), "bytes 0-0/10");
  EXPECT_EQ(ContentRange({7, 3}, 10).text(), "bytes 7-9/10");
  // The longest numbers there are fit in place.
  EXPECT_EQ(ContentRange({INT64_MAX - 1, 1}, INT64_MAX).text(),
            "bytes 9223372036854775806-9223372036854775806/9223372036854775807");
}

}  // namespace
}  // namespace ombrix::fileserver
