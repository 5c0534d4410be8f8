/*
 * Checks parseHttpDate() against one table of texts, grouped by date form, with the seconds each
 * must give or nothing where it must be refused. Every row runs as a test of its own through the
 * single TEST_P body. Most refused rows differ from an accepted one in a single detail, so a
 * failure points at one rule of the grammar.
 */
#include "pkg/fileserver/http_date_parse.hpp"

#include <gtest/gtest.h>

#include "test/support/case_name.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

// Shared by the accepted spellings of this one moment, which must all give the same number.
constexpr std::int64_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

struct DateCase {
  std::string_view text;
  // An empty optional means the text must be refused. It differs from 0, which is the valid result
  // for the start of 1970.
  std::optional<std::int64_t> seconds;
};

class HttpDateParse : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDateParse, ReadsTheThreeForms) {
  // Comparing the optionals checks acceptance and value at once; the text is added to the message
  // to identify the row.
  EXPECT_EQ(parseHttpDate(GetParam().text), GetParam().seconds) << GetParam().text;
}

// The 1969 row gives -1, just before the epoch, and the year 9999 row needs more than 32 bits. 29
// Feb passes for 2000 but not for 1900, which is divisible by 100 and not by 400. "06-Nov-1994"
// fails because the two-digit year takes "19" and a space is expected where "94" follows. The year
// 68 lies below the pivot and is read as 2068: 35794 days * 86400 = 3092601600.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpDateParse,
    testing::Values(
        // IMF-fixdate
        DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
        DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0}, DateCase{"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        DateCase{"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        DateCase{"sun, 06 nov 1994 08:49:37 GMT", kNov1994},      // names in any case
        DateCase{"Mon, 06 Nov 1994 08:49:37 GMT", kNov1994},      // the weekday is not checked
        DateCase{"Sun,  06 Nov 1994 08:49:37 GMT", kNov1994},     // runs of spaces
        DateCase{"Sun, 06 Nov 1994 8:49:37 GMT", kNov1994},       // one-digit hour
        DateCase{"Sun, 06 Nov 1994 08:49:37.999 GMT", kNov1994},  // fraction dropped
        DateCase{"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        DateCase{"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        DateCase{"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        DateCase{"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        DateCase{"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        DateCase{" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        DateCase{"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
        DateCase{"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        DateCase{"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
        DateCase{"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        DateCase{"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        DateCase{"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        DateCase{"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        DateCase{"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        DateCase{"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        // RFC 850
        DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
        DateCase{"Sunday, 06-Nov-94 08:49:37 PST", kNov1994},  // zones read as UTC
        DateCase{"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        DateCase{"Monday, 01-Jan-68 00:00:00 GMT", 3092601600},  // 2068
        DateCase{"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        DateCase{"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        DateCase{"Sunday, 06-Nov-94 08:49:37 G", std::nullopt},
        DateCase{"Sunday, 06-Nov-94 08:49:37 gmt", std::nullopt},
        // asctime
        DateCase{"Sun Nov  6 08:49:37 1994", kNov1994},
        DateCase{"Sun Nov 6 08:49:37 1994", kNov1994},
        DateCase{"Sun Nov 06 08:49:37 1994", kNov1994},
        DateCase{"Sun Nov  6 08:49:37 94", std::nullopt},
        DateCase{"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        // none
        DateCase{"", std::nullopt}, DateCase{"yesterday", std::nullopt},
        DateCase{"784111777", std::nullopt}),
    namedBy(&DateCase::text));

}  // namespace
}  // namespace ombrix::fileserver
