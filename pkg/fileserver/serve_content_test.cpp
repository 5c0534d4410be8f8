/*
 * Checks the replies for files end to end: a harness serves a small tree of files, and the tests
 * compare status line, fields and body for whole files, HEAD, ranges and conditions. The two
 * tables of cases derive from the same fixture, so each case runs against its own tree and server.
 * Two later tests set the harness's replies beside those of a second server whose handler calls
 * serveContent directly, first over a fixed grid of requests, then over random ranges. The last
 * test needs no server and checks how header fields become a ConditionalRequest.
 */
#include "pkg/fileserver/serve_content.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pkg/fileserver/file_server_test_support.hpp"
#include "pkg/fileserver/open_target.hpp"
#include "test/support/case_name.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

using testing::FileServerHarness;
using testing::kModDate;
using testing::Reply;
using testing::ShareTree;

class ServeContent : public ::testing::Test {
 protected:
  ServeContent() : server_(tree_.root().string()) {
    // Byte n of this file is the digit n, so the body expected for a range can be read off its
    // positions: 7-9 gives "789".
    tree_.file("ten", "0123456789");
    tree_.file("empty", "");
    // The zeros put the modification time at the epoch, which delivery treats as not known.
    tree_.file("epoch", "abc", 0, 0);
    // The content alone would pass for plain text, so a reply of text/html proves that the
    // extension decided, whatever its case.
    tree_.file("page.HTM", "hello");
    // The length is given because the literal starts with a zero byte, at which a string made from
    // the bare pointer would end.
    tree_.file("data.bin", std::string("\x00\x01\x02", 3));
    tree_.file("big", std::string(300000, 'z'));
  }

  // The order of these two members matters: server_ is built from the root of tree_, so tree_ must
  // be declared first; it is then also destroyed last, after the server.
  ShareTree tree_;
  FileServerHarness server_;
};

// The name has no extension, so the text/plain here comes from sniffing the content. Comparing the
// raw text also pins the order of the fields.
TEST_F(ServeContent, WholeFileExactBytes) {
  EXPECT_EQ(server_.raw("GET", "/ten"),
            "HTTP/1.1 200 OK\r\n"
            "Accept-Ranges: bytes\r\n"
            "Content-Length: 10\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Date: DATE\r\n"
            "\r\n"
            "0123456789");
}

// HEAD takes the same steps as GET up to the sent header and stops before the body, so a field set
// after that point would show up here as a difference.
TEST_F(ServeContent, HeadHasTheHeadersOfGetAndNoBody) {
  for (std::string_view target : {"/ten", "/big", "/empty"}) {
    Reply get = server_.get(target);
    Reply head = server_.request("HEAD", target);
    EXPECT_EQ(head.statusLine, get.statusLine);
    EXPECT_EQ(head.fields, get.fields) << target;
    EXPECT_EQ(head.body, "");
  }
  // The loop would also pass if both replies lacked the field, so one value is pinned.
  EXPECT_EQ(server_.request("HEAD", "/big").field("Content-Length"), "300000");
}

TEST_F(ServeContent, OtherMethodsAreAnsweredLikeGet) {
  Reply get = server_.get("/ten");
  // BREW is no registered method: only HEAD changes whether a body is sent, and an unknown method
  // gets the full reply.
  for (std::string_view method : {"POST", "PUT", "DELETE", "BREW"}) {
    Reply other = server_.request(method, "/ten");
    EXPECT_EQ(other.statusLine, get.statusLine) << method;
    EXPECT_EQ(other.fields, get.fields) << method;
    EXPECT_EQ(other.body, get.body) << method;
  }
}

TEST_F(ServeContent, ContentTypes) {
  EXPECT_EQ(server_.get("/page.HTM").field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(server_.get("/data.bin").field("Content-Type"), "application/octet-stream");
  // Nothing can be read from an empty file, and sniffing zero bytes still has to yield a type.
  EXPECT_EQ(server_.get("/empty").field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(server_.get("/page.HTM").body, "hello");
}

TEST_F(ServeContent, LargeFileWhole) {
  Reply reply = server_.get("/big");
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, std::string(300000, 'z'));
}

// The range is the whole field value and also names the case. The body serves twice, as the
// expected bytes and as the source of the expected Content-Length.
struct RangeCase {
  std::string_view range;
  std::string_view status;
  std::string_view contentRange;  // "<absent>" when the reply has none
  std::string_view body;
};

class TenByteRanges : public ServeContent, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(TenByteRanges, Reply) {
  const RangeCase& c = GetParam();
  Reply reply = server_.get("/ten", "Range: " + std::string(c.range) + "\r\n");
  EXPECT_EQ(reply.statusLine, c.status) << c.range;
  EXPECT_EQ(reply.field("Content-Range"), c.contentRange) << c.range;
  EXPECT_EQ(reply.body, c.body) << c.range;
  EXPECT_EQ(reply.field("Content-Length"), std::to_string(c.body.size())) << c.range;
  // This holds for the 416 rows too, because Last-Modified is set before the plan's kind is looked
  // at.
  EXPECT_EQ(reply.field("Last-Modified"), kModDate);
}

constexpr std::string_view k206 = "HTTP/1.1 206 Partial Content";
constexpr std::string_view k416 = "HTTP/1.1 416 Requested Range Not Satisfiable";
constexpr std::string_view k200 = "HTTP/1.1 200 OK";

// With ten bytes, "-3" starts at 10 - 3 = 7 and gives 7-9, "-20" is cut to the whole file yet
// stays a 206, and "8-20" ends at 9. A range starting at 10 lies outside: alone it gives 416 with
// the size in Content-Range, beside 0-1 it is dropped and one plain part remains. Malformed
// fields, a capital "Bytes" among them, give 416 without Content-Range. "0-5,3-9" asks for 6 + 7 =
// 13 bytes of ten and gets the whole file, as does an empty list.
INSTANTIATE_TEST_SUITE_P(
    Table, TenByteRanges,
    ::testing::Values(
        RangeCase{"bytes=0-0", k206, "bytes 0-0/10", "0"},
        RangeCase{"bytes=-3", k206, "bytes 7-9/10", "789"},
        RangeCase{"bytes=-20", k206, "bytes 0-9/10", "0123456789"},
        RangeCase{"bytes=5-", k206, "bytes 5-9/10", "56789"},
        RangeCase{"bytes=8-20", k206, "bytes 8-9/10", "89"},
        RangeCase{"bytes=10-,0-1", k206, "bytes 0-1/10", "01"},
        RangeCase{"bytes=10-", k416, "bytes */10", "invalid range: failed to overlap\n"},
        RangeCase{"bytes=-0", k416, "bytes */10", "invalid range: failed to overlap\n"},
        RangeCase{"bytes=5-3", k416, "<absent>", "invalid range\n"},
        RangeCase{"Bytes=0-1", k416, "<absent>", "invalid range\n"},
        RangeCase{"bytes=0-1,x", k416, "<absent>", "invalid range\n"},
        RangeCase{"bytes=a-b", k416, "<absent>", "invalid range\n"},
        RangeCase{"bytes=0-5,3-9", k200, "<absent>", "0123456789"},
        RangeCase{"bytes=", k200, "<absent>", "0123456789"}),
    namedBy(&RangeCase::range));

// Accept-Ranges is absent because a refused range returns before the body fields are set. The 33
// bytes are the 32 characters of the message and its newline.
TEST_F(ServeContent, RangeErrorRepliesArePlainText) {
  EXPECT_EQ(server_.raw("GET", "/ten", "Range: bytes=10-\r\n"),
            "HTTP/1.1 416 Requested Range Not Satisfiable\r\n"
            "Content-Range: bytes */10\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: DATE\r\n"
            "Content-Length: 33\r\n"
            "\r\n"
            "invalid range: failed to overlap\n");
}

// In a file of ten bytes a range that starts at the size is refused; with size 0 even "0-" starts
// there, but the reply is the ordinary empty 200.
TEST_F(ServeContent, EmptyFileIgnoresRanges) {
  for (std::string_view range : {"bytes=0-", "bytes=-5"}) {
    Reply reply = server_.get("/empty", "Range: " + std::string(range) + "\r\n");
    EXPECT_EQ(reply.statusLine, k200) << range;
    EXPECT_EQ(reply.field("Content-Length"), "0");
    EXPECT_FALSE(reply.has("Content-Range"));
  }
}

TEST_F(ServeContent, MultipartByteranges) {
  Reply reply = server_.get("/ten", "Range: bytes=0-0,2-2\r\n");
  EXPECT_EQ(reply.statusLine, k206);
  std::string type = reply.field("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  // The check must stop the test here, since the substr below needs a type at least as long as the
  // prefix.
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  std::string boundary = type.substr(kPrefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first part takes 62 bytes of delimiter, 31 of Content-Range with its line ends, 43 of
  // Content-Type with the blank line and 1 of content, so 137. The second has two more for the
  // line end before its delimiter, 139, and the closing delimiter takes 68: 137 + 139 + 68 = 344.
  EXPECT_EQ(reply.field("Content-Length"), "344");
  EXPECT_EQ(reply.field("Accept-Ranges"), "bytes");
  // Each part states its own range, so the reply as a whole has none.
  EXPECT_FALSE(reply.has("Content-Range"));
  EXPECT_EQ(reply.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-0/10\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\n0"
                            "\r\n--" +
                            boundary +
                            "\r\nContent-Range: bytes 2-2/10\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\n2"
                            "\r\n--" +
                            boundary + "--\r\n");
  // Each reply draws a fresh boundary.
  EXPECT_NE(server_.get("/ten", "Range: bytes=0-0,2-2\r\n").field("Content-Type"), type);
}

TEST_F(ServeContent, MultipartHeadAnnouncesTheSameLength) {
  // The ranges hold 100000 + 199999 bytes, one less than the file, so the reply is still
  // multipart. HEAD can only announce a computed length; the size of the body GET really sends
  // proves the computation.
  Reply reply = server_.request("HEAD", "/big", "Range: bytes=0-99999,100000-299998\r\n");
  EXPECT_EQ(reply.statusLine, k206);
  Reply get = server_.get("/big", "Range: bytes=0-99999,100000-299998\r\n");
  EXPECT_EQ(reply.field("Content-Length"), get.field("Content-Length"));
  EXPECT_EQ(std::to_string(get.body.size()), get.field("Content-Length"));
  EXPECT_EQ(reply.body, "");
}

// The fields are complete header lines, each with its own line end. They are owned strings because
// some are put together from kSame, and a view of such a temporary would dangle.
struct ConditionCase {
  std::string name;
  std::string_view method;
  std::string fields;
  std::string_view status;
};

class Conditions : public ServeContent, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(Conditions, Status) {
  const ConditionCase& c = GetParam();
  Reply reply = server_.request(c.method, "/ten", c.fields);
  EXPECT_EQ(reply.statusLine, c.status);
}

// The modification time of /ten itself, so conditions built from it test the case of equal times.
const std::string kSame = std::string(kModDate);
constexpr std::string_view k304 = "HTTP/1.1 304 Not Modified";
constexpr std::string_view k412 = "HTTP/1.1 412 Precondition Failed";

// A star matches any existing file, so If-None-Match gives 304 for GET and HEAD but 412 for POST
// and PUT. When If-None-Match is present, If-Modified-Since is not consulted: the date in 2100
// would otherwise give 304. Times compare by the second: 08:49:36 is one before the file's and
// fails If-Unmodified-Since, 08:49:37 passes. An If-Range tag that does not match turns a GET into
// the whole file, while POST ignores If-Range and keeps its 206.
INSTANTIATE_TEST_SUITE_P(
    Table, Conditions,
    ::testing::Values(
        ConditionCase{"IfNoneMatchStarGet", "GET", "If-None-Match: *\r\n", k304},
        ConditionCase{"IfNoneMatchStarHead", "HEAD", "If-None-Match: *\r\n", k304},
        ConditionCase{"IfNoneMatchStarPost", "POST", "If-None-Match: *\r\n", k412},
        ConditionCase{"IfNoneMatchStarPut", "PUT", "If-None-Match: *\r\n", k412},
        ConditionCase{
            "IfNoneMatchTagSkipsModifiedSince", "GET",
            "If-None-Match: \"x\"\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", k200},
        ConditionCase{"IfMatchTag", "GET", "If-Match: \"x\"\r\n", k412},
        ConditionCase{"IfMatchStar", "GET", "If-Match: *\r\n", k200},
        ConditionCase{"IfMatchTagThenStar", "GET", "If-Match: \"x\", *\r\n", k200},
        ConditionCase{"IfModifiedSinceSame", "GET", "If-Modified-Since: " + kSame + "\r\n", k304},
        ConditionCase{"IfModifiedSincePost", "POST", "If-Modified-Since: " + kSame + "\r\n", k200},
        ConditionCase{"IfUnmodifiedSinceSecondBefore", "DELETE",
                      "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", k412},
        ConditionCase{"IfUnmodifiedSinceSameSecond", "GET",
                      "If-Unmodified-Since: " + kSame + "\r\n", k200},
        ConditionCase{"IfRangeTagGivesWholeFile", "GET", "Range: bytes=0-0\r\nIf-Range: \"x\"\r\n",
                      k200},
        ConditionCase{"IfRangeDateHonoursRange", "GET",
                      "Range: bytes=0-0\r\nIf-Range: " + kSame + "\r\n", k206},
        ConditionCase{"IfRangeIgnoredForPost", "POST", "Range: bytes=0-0\r\nIf-Range: \"x\"\r\n",
                      k206}),
    [](const ::testing::TestParamInfo<ConditionCase>& info) { return info.param.name; });

// Last-Modified stays only because the reply has no Etag; with one, writeNotModified would drop it
// too.
TEST_F(ServeContent, NotModifiedCarriesOnlyLastModified) {
  EXPECT_EQ(server_.raw("GET", "/ten", "If-Modified-Since: " + kSame + "\r\n"),
            "HTTP/1.1 304 Not Modified\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Date: DATE\r\n"
            "\r\n");
}

// The conditions are answered after Last-Modified is set but before the type is worked out, hence
// the one field and not the other.
TEST_F(ServeContent, PreconditionFailedHasNoBody) {
  Reply reply = server_.get("/ten", "If-Match: \"x\"\r\n");
  EXPECT_EQ(reply.statusLine, k412);
  EXPECT_EQ(reply.field("Last-Modified"), kModDate);
  EXPECT_FALSE(reply.has("Content-Type"));
  EXPECT_EQ(reply.body, "");
}

// The condition names exactly the file's time, which would give 304 if the epoch counted as a
// time.
TEST_F(ServeContent, EpochModificationTimeMeansNoTime) {
  Reply reply = server_.get("/epoch");
  EXPECT_FALSE(reply.has("Last-Modified"));
  Reply conditional = server_.get("/epoch", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
  EXPECT_EQ(conditional.statusLine, k200);
  EXPECT_EQ(conditional.body, "abc");
}

}  // namespace
}  // namespace ombrix::fileserver

namespace ombrix::fileserver {
namespace {

// Serves the file a request names under a root the long way: content delivery alone, without
// the short road's offer.
class InFullHandler final : public httpserver::Handler {
 public:
  explicit InFullHandler(std::string root) : root_(std::move(root)) {}
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    // The descriptor lives in this coroutine's frame, so it stays open until the reply has been
    // sent, as Content requires.
    FileDescriptor fd(::open((root_ + r.url.path).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    ::fstat(fd.get(), &status);
    // This must be awaited here: returning the awaitable instead would close the descriptor before
    // any byte is read. The name may be the whole path, since only its extension is used.
    co_await serveContent(w, r,
                          Content{.name = r.url.path,
                                  .modTime = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec},
                                  .size = status.st_size,
                                  .fd = fd.get()});
  }

 private:
  std::string root_;
};

// A multipart reply's boundary is random: of those, the status lines and the lengths agree.
void expectSameReply(const std::string& got, const std::string& want, const std::string& what) {
  // The test is on the wanted reply, so a reply that should have been multipart but is not fails
  // on its status line or size. Sizes can be compared because boundaries have a fixed length; HEAD
  // replies are caught too, as the phrase stands in their Content-Type.
  if (want.find("multipart/byteranges") != std::string::npos) {
    EXPECT_EQ(got.substr(0, got.find("\r\n")), want.substr(0, want.find("\r\n"))) << what;
    EXPECT_EQ(got.size(), want.size()) << what;
    return;
  }
  EXPECT_EQ(got, want) << what;
}

// The file handler answers the usual request on the short road; every request, usual or not,
// must get the same bytes as the long way gives.
TEST_F(ServeContent, ShortRoadAgreesWithTheLongWay) {
  // Files whose type the extension gives take the short road, with one range or none: one of
  // each kind of body.
  tree_.file("epoch.htm", "abc", 0, 0);
  tree_.file("empty.htm", "");
  tree_.file("big.htm", std::string(300000, 'y'));
  // Both servers read the same tree, so sizes and modification times cannot differ between them.
  httpserver::testing::TestServer inFull(std::make_shared<InFullHandler>(tree_.root().string()));
  // One field can mean different things from file to file: "299990-400000" gives the last ten
  // bytes of a big file and misses the small ones, and "50-,0-1" keeps both ranges in a big file
  // but only the second in a ten-byte one. The last entry sets a range against a condition that is
  // decided first.
  const std::string fields[] = {
      "",
      "If-None-Match: *\r\n",
      "If-Match: \"x\"\r\n",
      "If-Modified-Since: " + kSame + "\r\n",
      "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n",
      "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n",
      "Range: bytes=0-3\r\n",
      "Range: bytes=-3\r\n",
      "Range: bytes=1-\r\n",
      "Range: bytes=299990-400000\r\n",
      "Range: bytes=50-,0-1\r\n",
      "Range: bytes=0-1,1-2,0-2\r\n",
      "Range: bytes=\r\n",
      "Range: bytes=-0\r\n",
      "Range: bytes=0-0,2-3\r\n",
      "Range: bytes=50-\r\n",
      "Range: bytes=x\r\n",
      "Range: bytes=0-0\r\nIf-Range: \"x\"\r\n",
      "Range: bytes=0-0\r\nIf-None-Match: *\r\n",
  };
  // Nine files, three methods and 19 sets of fields make 513 comparisons.
  for (std::string_view file : {"/ten", "/empty", "/epoch", "/page.HTM", "/data.bin", "/big",
                                "/epoch.htm", "/empty.htm", "/big.htm"}) {
    for (std::string_view method : {"GET", "HEAD", "POST"}) {
      for (const std::string& extra : fields) {
        // The second server is sent raw text, so the request is spelled out here. The extra fields
        // bring their own line ends, and the final one closes the header.
        std::string request = std::string(method) + " " + std::string(file) +
                              " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
        // The request doubles as the failure message. The date is taken out because the two
        // replies may fall in different seconds.
        expectSameReply(server_.raw(method, file, extra),
                        httpserver::testing::withoutDate(inFull.roundTrip(request)), request);
      }
    }
  }
}

// Random Range fields, alone or with conditions, over files of every kind: both users of the
// reply's plan give the same bytes.
TEST_F(ServeContent, ShortRoadAgreesWithTheLongWayOverRandomRanges) {
  tree_.file("big.htm", std::string(300000, 'y'));
  tree_.file("ten.txt", "0123456789");
  httpserver::testing::TestServer inFull(std::make_shared<InFullHandler>(tree_.root().string()));
  // The fixed seed makes the generator give the same numbers in every run, so a failure can be
  // repeated.
  std::mt19937 random(26);
  // Options are taken by reference to keep them an array, whose length std::size can tell.
  auto pick = [&](auto& options) { return options[random() % std::size(options)]; };
  // The values sit around the ends of the files: 9, 10 and 11 for ten bytes, 299999 and 300000 for
  // the big ones. "x" makes a field malformed, and the empty string leaves a bound open.
  const std::string_view numbers[] = {"0",     "1",      "2",      "5",      "9", "10", "11",
                                      "16384", "299999", "300000", "400000", "x", ""};
  // The empty entry stands twice so that two draws in six test the range alone.
  const std::string_view conditions[] = {"",
                                         "",
                                         "If-Range: \"x\"\r\n",
                                         "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
                                         "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n",
                                         "If-None-Match: \"y\"\r\n"};
  const std::string_view files[] = {"/ten", "/ten.txt", "/empty",   "/data.bin",
                                    "/big", "/big.htm", "/page.HTM"};
  for (int i = 0; i < 400; ++i) {
    std::string range = "Range: bytes=";
    // Draws one to three ranges. The count runs down, so a comma follows each range but the last,
    // at n = 1.
    for (unsigned n = 1 + random() % 3; n > 0; --n) {
      switch (random() % 3) {
        // Both bounds are drawn freely, so this form also yields ranges that run backwards, such
        // as "9-2", and a bare "-".
        case 0:
          range += std::string(pick(numbers)) + "-" + std::string(pick(numbers));
          break;
        case 1:
          range += "-" + std::string(pick(numbers));
          break;
        default:
          range += std::string(pick(numbers)) + "-";
      }
      if (n > 1) range += ",";
    }
    std::string extra = range + "\r\n" + std::string(pick(conditions));
    std::string_view file = pick(files);
    // About one request in four is a HEAD.
    std::string_view method = random() % 4 == 0 ? "HEAD" : "GET";
    std::string request = std::string(method) + " " + std::string(file) +
                          " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
    expectSameReply(server_.raw(method, file, extra),
                    httpserver::testing::withoutDate(inFull.roundTrip(request)), request);
  }
}

TEST(ConditionalRequestFields, FirstOfEachNameCounts) {
  httpserver::Request r;
  r.method = "GET";
  r.header.add("if-none-match", "\"a\"");
  // The lower-case name above is stored in canonical form, so this is the second field of that
  // name and must not replace the first.
  r.header.add("If-None-Match", "\"b\"");
  // Starts with "If-" and so passes the first filter, but equals none of the wanted names.
  r.header.add("If-Matcher", "x");
  r.header.add("RANGE", "bytes=0-1");
  r.header.add("Range", "bytes=5-");
  // An empty first value still counts as found: the date that follows must not fill it in.
  r.header.add("If-Modified-Since", "");
  r.header.add("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  r.header.add("If-Range", "\"r\"");
  // The result holds views into the request's header, so r has to outlive it unchanged.
  ConditionalRequest c = conditionalRequest(r);
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.ifNoneMatch, "\"a\"");
  EXPECT_EQ(c.ifMatch, "");
  EXPECT_EQ(c.range, "bytes=0-1");
  EXPECT_EQ(c.ifModifiedSince, "");
  EXPECT_EQ(c.ifRange, "\"r\"");
  EXPECT_EQ(c.ifUnmodifiedSince, "");
  for (auto [name, want] : {std::pair{"If-None-Match", c.ifNoneMatch},
                            {"Range", c.range},
                            {"If-Range", c.ifRange},
                            {"If-Match", c.ifMatch}})
    EXPECT_EQ(r.header.get(std::string_view(name)), want) << name;  // the same as a look-up by name
}

}  // namespace
}  // namespace ombrix::fileserver
