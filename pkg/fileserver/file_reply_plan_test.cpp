/*
 * Runs planFileReply on made-up file facts, with no file opened, and compares the plan's kind,
 * status, body and parts with a table of expected outcomes. Cases that set several fields at once
 * show which decision comes first: a failed If-Match gives 412 even though its Range is malformed.
 * A second test covers the content type, which depends on the file's name alone.
 */
#include "pkg/fileserver/file_reply_plan.hpp"

#include <gtest/gtest.h>

namespace ombrix::fileserver {
namespace {

using Kind = FileReplyPlan::Kind;

// kSame names this very second and kEarlier the same time one day before, so a condition on either
// date has a known outcome.
constexpr ModTime kTime{784111777, 0};  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kEarlier = "Sat, 05 Nov 1994 08:49:37 GMT";

TEST(FileReplyPlan, EachDecisionInItsOrder) {
  struct Case {
    const char* what;
    // The method matters to the outcome: If-None-Match "*" gives 304 for GET and HEAD but 412 for
    // POST.
    ConditionalRequest request;
    std::int64_t size;
    Kind kind;
    int status;
    // Start and length, not first and last: "bytes=2-4" is {2, 3}, and on ten bytes "bytes=-3" is
    // {7, 3} and "bytes=8-100" is cut to {8, 2}.
    ByteRange body;
    // Stays 0 for a single range, which goes into body. "0-0,2-3" asks for 1 + 2 = 3 of ten bytes
    // and gives two parts; "0-8,1-9" asks for 18, so the whole file is sent.
    std::size_t parts;
  } cases[] = {
      {"plain", {.method = "GET"}, 10, Kind::whole, 200, {0, 10}, 0},
      {"If-Match fails first",
       {.method = "GET", .ifMatch = "\"x\"", .range = "bytes=x"},
       10,
       Kind::preconditionFailed,
       412,
       {},
       0},
      {"unmodified since before",
       {.method = "GET", .ifUnmodifiedSince = kEarlier},
       10,
       Kind::preconditionFailed,
       412,
       {},
       0},
      {"not modified",
       {.method = "GET", .ifModifiedSince = kSame, .range = "bytes=0-1"},
       10,
       Kind::notModified,
       304,
       {},
       0},
      {"None-Match * on HEAD",
       {.method = "HEAD", .ifNoneMatch = "*"},
       10,
       Kind::notModified,
       304,
       {},
       0},
      {"None-Match * on POST",
       {.method = "POST", .ifNoneMatch = "*"},
       10,
       Kind::preconditionFailed,
       412,
       {},
       0},
      {"one range", {.method = "GET", .range = "bytes=2-4"}, 10, Kind::onePart, 206, {2, 3}, 0},
      {"suffix", {.method = "GET", .range = "bytes=-3"}, 10, Kind::onePart, 206, {7, 3}, 0},
      {"open end past the size",
       {.method = "GET", .range = "bytes=8-100"},
       10,
       Kind::onePart,
       206,
       {8, 2},
       0},
      {"several",
       {.method = "GET", .range = "bytes=0-0,2-3"},
       10,
       Kind::multipart,
       206,
       {0, 10},
       2},
      {"several asking for more than the file",
       {.method = "GET", .range = "bytes=0-8,1-9"},
       10,
       Kind::whole,
       200,
       {0, 10},
       0},
      {"not of the form",
       {.method = "GET", .range = "bytes=x"},
       10,
       Kind::invalidRange,
       416,
       {},
       0},
      {"another unit", {.method = "GET", .range = "items=0-1"}, 10, Kind::invalidRange, 416, {}, 0},
      {"beyond the end", {.method = "GET", .range = "bytes=50-"}, 10, Kind::noOverlap, 416, {}, 0},
      {"beyond the end of an empty file",
       {.method = "GET", .range = "bytes=0-"},
       0,
       Kind::whole,
       200,
       {0, 0},
       0},
      {"bytes= alone", {.method = "GET", .range = "bytes="}, 10, Kind::whole, 200, {0, 10}, 0},
      {"If-Range with a tag drops the range",
       {.method = "GET", .ifRange = "\"x\"", .range = "bytes=0-1"},
       10,
       Kind::whole,
       200,
       {0, 10},
       0},
      {"If-Range with the time keeps it",
       {.method = "GET", .ifRange = kSame, .range = "bytes=0-1"},
       10,
       Kind::onePart,
       206,
       {0, 2},
       0},
  };
  for (const Case& c : cases) {
    FileReplyPlan plan =
        planFileReply(c.request, {.name = "a.txt", .modTime = kTime, .size = c.size});
    EXPECT_EQ(plan.kind, c.kind) << c.what;
    EXPECT_EQ(plan.status(), c.status) << c.what;
    // The plan sets body to the whole file before it looks at the Range, so a refused Range leaves
    // {0, 10} there while its case lists {}. The body is compared only for the kinds that use it.
    if (plan.kind == Kind::whole || plan.kind == Kind::onePart) {
      EXPECT_EQ(plan.body, c.body) << c.what;
    }
    EXPECT_EQ(plan.parts.size(), c.parts) << c.what;
  }
}

TEST(FileReplyPlan, TheTypeComesFromTheExtensionOrIsLeftToSniffing) {
  ConditionalRequest get{.method = "GET"};
  auto typeOf = [&](std::string_view name) {
    // The view may outlive the temporary plan, since it points at a table row that lives as long
    // as the process.
    return planFileReply(get, {.name = name, .modTime = kTime, .size = 1}).contentType;
  };
  EXPECT_EQ(typeOf("page.HTM"), "text/html; charset=utf-8");
  EXPECT_EQ(typeOf("notes.txt"), "text/plain; charset=utf-8");
  // No extension and an extension without a row end alike: no type, which leaves the content to be
  // sniffed.
  EXPECT_EQ(typeOf("data"), std::nullopt);
  EXPECT_EQ(typeOf("archive.unknown-extension"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::fileserver
