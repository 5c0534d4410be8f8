/*
 * Checks the single conditions first and then their combined outcome. The tests of one condition
 * call its check function directly and tell none, true and false apart, which the final reply
 * would partly hide. The table at the end runs whole requests through evaluatePreconditions
 * against one fixed file time, so its rows show which field wins and what happens to the Range.
 */
#include "pkg/fileserver/preconditions.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace ombrix::fileserver {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT, with a fraction of a second.
constexpr ModTime kModTime{784111777, 500000000};
// The same second as kModTime, whose extra half second must not make the file look newer than this
// date.
constexpr std::string_view kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second before kModTime in whole seconds, so the file counts as modified after it.
constexpr std::string_view kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
// 10 minutes and 23 seconds after kSame, so the file counts as unmodified since then.
constexpr std::string_view kLater = "Sun, 06 Nov 1994 09:00:00 GMT";
// Both fields are zero, which isKnown takes as having no time, while fitsHttpDate still accepts
// it.
constexpr ModTime kEpoch{0, 0};

TEST(Conditions, IfMatch) {
  EXPECT_EQ(checkIfMatch(""), Condition::none);
  EXPECT_EQ(checkIfMatch("*"), Condition::isTrue);
  // A star counts even behind a tag, so the scan has to go on past well-formed tags.
  EXPECT_EQ(checkIfMatch("\"a\", *"), Condition::isTrue);
  EXPECT_EQ(checkIfMatch("\"a\""), Condition::isFalse);
  // An entry that is not a tag ends the scan, so the star behind it is not found.
  EXPECT_EQ(checkIfMatch("bad, *"), Condition::isFalse);
}

TEST(Conditions, IfNoneMatch) {
  EXPECT_EQ(checkIfNoneMatch(""), Condition::none);
  EXPECT_EQ(checkIfNoneMatch("*"), Condition::isFalse);
  // A weak tag is passed over like a strong one, and the star behind it still matches.
  EXPECT_EQ(checkIfNoneMatch("W/\"a\", *"), Condition::isFalse);
  EXPECT_EQ(checkIfNoneMatch("\"a\""), Condition::isTrue);
}

TEST(Conditions, IfUnmodifiedSince) {
  EXPECT_EQ(checkIfUnmodifiedSince("", kModTime), Condition::none);
  // An unreadable date makes the condition not apply; a false here would turn the request into a
  // failed precondition.
  EXPECT_EQ(checkIfUnmodifiedSince("garbage", kModTime), Condition::none);
  EXPECT_EQ(checkIfUnmodifiedSince(kSame, kEpoch), Condition::none);
  EXPECT_EQ(checkIfUnmodifiedSince(kSame, kModTime), Condition::isTrue);  // fraction dropped
  EXPECT_EQ(checkIfUnmodifiedSince(kLater, kModTime), Condition::isTrue);
  EXPECT_EQ(checkIfUnmodifiedSince(kSecondBefore, kModTime), Condition::isFalse);
}

TEST(Conditions, IfModifiedSince) {
  EXPECT_EQ(checkIfModifiedSince("GET", kSame, kModTime), Condition::isFalse);
  EXPECT_EQ(checkIfModifiedSince("HEAD", kLater, kModTime), Condition::isFalse);
  EXPECT_EQ(checkIfModifiedSince("GET", kSecondBefore, kModTime), Condition::isTrue);
  EXPECT_EQ(checkIfModifiedSince("POST", kSame, kModTime), Condition::none);
  // Methods are compared with their case, so "get" is not GET and the field is ignored.
  EXPECT_EQ(checkIfModifiedSince("get", kSame, kModTime), Condition::none);
  EXPECT_EQ(checkIfModifiedSince("GET", "", kModTime), Condition::none);
  EXPECT_EQ(checkIfModifiedSince("GET", "garbage", kModTime), Condition::none);
  // Date and file time are both second 0 here; the comparison would give isFalse if the unknown
  // time did not end the check first.
  EXPECT_EQ(checkIfModifiedSince("GET", "Thu, 01 Jan 1970 00:00:00 GMT", kEpoch), Condition::none);
  // Only exactly the epoch counts as no time.
  EXPECT_EQ(checkIfModifiedSince("GET", "Thu, 01 Jan 1970 00:00:00 GMT", ModTime{0, 1}),
            Condition::isFalse);
}

TEST(Conditions, IfRange) {
  EXPECT_EQ(checkIfRange("GET", "", kModTime), Condition::none);
  // The method is looked at before the tag: the same value gives none for POST and isFalse for GET
  // in the next line.
  EXPECT_EQ(checkIfRange("POST", "\"tag\"", kModTime), Condition::none);
  EXPECT_EQ(checkIfRange("GET", "\"tag\"", kModTime), Condition::isFalse);
  EXPECT_EQ(checkIfRange("GET", " W/\"tag\" ", kModTime), Condition::isFalse);
  EXPECT_EQ(checkIfRange("HEAD", kSame, kModTime), Condition::isTrue);
  // A later date would pass an "unmodified since" test, but If-Range asks for the very same
  // second.
  EXPECT_EQ(checkIfRange("GET", kLater, kModTime), Condition::isFalse);
  // Unlike in the other date checks, an unreadable date is isFalse here, which drops the Range.
  EXPECT_EQ(checkIfRange("GET", "garbage", kModTime), Condition::isFalse);
  // The epoch is a time here.
  EXPECT_EQ(checkIfRange("GET", "Thu, 01 Jan 1970 00:00:00 GMT", kEpoch), Condition::isTrue);
}

// A time no HTTP date can tell (its year has five digits, or lies before the year 0000) is
// an unknown time: every date condition treats the file as having none.
TEST(Conditions, TimesNoDateCanTellAreUnknown) {
  const std::string_view kFirst = "Sat, 01 Jan 0000 00:00:00 GMT";
  const std::string_view kLast = "Fri, 31 Dec 9999 23:59:59 GMT";
  const ModTime first{ModTime::kFirstHttpDate, 0}, last{ModTime::kLastHttpDate, 0};
  // One second outside either bound; first and last above lie exactly on the bounds and must still
  // count as known.
  const ModTime before{ModTime::kFirstHttpDate - 1, 0}, after{ModTime::kLastHttpDate + 1, 0};
  EXPECT_EQ(checkIfModifiedSince("GET", kFirst, first), Condition::isFalse);
  EXPECT_EQ(checkIfModifiedSince("GET", kLast, last), Condition::isFalse);
  EXPECT_EQ(checkIfRange("GET", kLast, last), Condition::isTrue);
  // The extreme values check that times far outside the range are treated just like those one
  // second beyond it.
  for (const ModTime& unknown : {before, after, ModTime{INT64_MAX, 0}, ModTime{INT64_MIN, 0}}) {
    for (std::string_view date : {kFirst, kLast}) {
      EXPECT_EQ(checkIfModifiedSince("GET", date, unknown), Condition::none) << unknown.seconds;
      EXPECT_EQ(checkIfUnmodifiedSince(date, unknown), Condition::none) << unknown.seconds;
      // If-Range has no neutral answer for an unknown time: it gives isFalse, so the Range is
      // dropped, where the two checks above give none.
      EXPECT_EQ(checkIfRange("GET", date, unknown), Condition::isFalse) << unknown.seconds;
    }
  }
}

// One row of the table: a request and the reply and Range expected for it. The request holds
// views, which stay valid because the rows fill them from string literals and constants.
struct PreconditionCase {
  std::string name;
  ConditionalRequest request;
  PreconditionReply reply;
  std::string_view range;
};

class Preconditions : public testing::TestWithParam<PreconditionCase> {};

// The file time is the same for all rows, so a date in a row is to be read relative to kModTime.
TEST_P(Preconditions, DecideInOrder) {
  PreconditionResult result = evaluatePreconditions(GetParam().request, kModTime);
  EXPECT_EQ(result.reply, GetParam().reply);
  EXPECT_EQ(result.range, GetParam().range);
}

using R = PreconditionReply;

// Rows about precedence use a losing field that would change the reply by itself. kSecondBefore
// alone fails the precondition, as the POST row shows, yet If-Match "*" beside it gives none. In
// the same way kLater alone would give notModified, but the If-None-Match tag keeps it from being
// read. The last three rows differ in If-Range and method, and so in whether the Range survives.
// The lambda names a test after its row, so names must be unique and made of letters and digits,
// as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, Preconditions,
    testing::Values(
        PreconditionCase{"Nothing", {.method = "GET", .range = "bytes=0-1"}, R::none, "bytes=0-1"},
        PreconditionCase{"NoFieldsGet", {.method = "GET"}, R::none, ""},
        PreconditionCase{"NoFieldsPost", {.method = "POST"}, R::none, ""},
        PreconditionCase{"IfRangeWithoutRange", {.method = "GET", .ifRange = kSame}, R::none, ""},
        PreconditionCase{
            "IfMatchTag", {.method = "GET", .ifMatch = "\"a\""}, R::preconditionFailed, ""},
        PreconditionCase{"IfMatchStar", {.method = "GET", .ifMatch = "*"}, R::none, ""},
        PreconditionCase{
            "IfMatchTagThenStar", {.method = "GET", .ifMatch = "\"a\", *"}, R::none, ""},
        PreconditionCase{"IfMatchWinsOverIfUnmodifiedSince",
                         {.method = "GET", .ifMatch = "*", .ifUnmodifiedSince = kSecondBefore},
                         R::none,
                         ""},
        PreconditionCase{"IfUnmodifiedSinceFailsAnyMethod",
                         {.method = "POST", .ifUnmodifiedSince = kSecondBefore},
                         R::preconditionFailed,
                         ""},
        PreconditionCase{
            "IfNoneMatchStarGet", {.method = "GET", .ifNoneMatch = "*"}, R::notModified, ""},
        PreconditionCase{
            "IfNoneMatchStarHead", {.method = "HEAD", .ifNoneMatch = "*"}, R::notModified, ""},
        PreconditionCase{"IfNoneMatchStarPost",
                         {.method = "POST", .ifNoneMatch = "*"},
                         R::preconditionFailed,
                         ""},
        PreconditionCase{
            "IfNoneMatchStarPut", {.method = "PUT", .ifNoneMatch = "*"}, R::preconditionFailed, ""},
        PreconditionCase{"IfNoneMatchTagSkipsIfModifiedSince",
                         {.method = "GET", .ifNoneMatch = "\"a\"", .ifModifiedSince = kLater},
                         R::none,
                         ""},
        PreconditionCase{
            "IfModifiedSinceSame", {.method = "GET", .ifModifiedSince = kSame}, R::notModified, ""},
        PreconditionCase{
            "IfModifiedSincePost", {.method = "POST", .ifModifiedSince = kSame}, R::none, ""},
        PreconditionCase{"IfRangeTagDropsRange",
                         {.method = "GET", .ifRange = "\"a\"", .range = "bytes=0-1"},
                         R::none,
                         ""},
        PreconditionCase{"IfRangeDateKeepsRange",
                         {.method = "GET", .ifRange = kSame, .range = "bytes=0-1"},
                         R::none,
                         "bytes=0-1"},
        PreconditionCase{"IfRangeIgnoredForPost",
                         {.method = "POST", .ifRange = "\"a\"", .range = "bytes=0-1"},
                         R::none,
                         "bytes=0-1"}),
    [](const testing::TestParamInfo<PreconditionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ombrix::fileserver
