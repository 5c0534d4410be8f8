#include "direct_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_head.hpp"
#include "request.hpp"
#include "response_writer.hpp"

namespace ombrix::httpserver {
namespace {

// The field lines of the head composed from the reply, each ended by "\n".
std::string lines(DirectReply& reply) {
  std::string head;
  appendReplyHead(head, {.fields = reply.namedFields(),
                         .lines = reply.blockLines(),
                         .fieldKeys = reply.namedKeys(),
                         .hasDate = true,
                         .autoLength = {},
                         .sniffedType = {},
                         .connection = {},
                         .fieldBytes = reply.namedBytes()});
  const std::string_view statusLine = "HTTP/1.1 200 OK\r\n";
  EXPECT_TRUE(head.starts_with(statusLine) && head.ends_with("\r\n\r\n")) << head;
  std::string out;
  for (std::size_t i = statusLine.size(); i + 2 < head.size(); ++i)
    if (head[i] != '\r') out.push_back(head[i]);
  return out;
}

// The fields come out in byte order of their names, one a name, wherever they were set
// from: a block, by name, in order or not; a later set of a name replaces the earlier one.
TEST(DirectReply, FieldsComeInOrderOneAName) {
  static const FieldBlock block{{"Cache-Control", "no-cache"}, {"pragma", "no"}, {"X-Z", "1"}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string_view, std::string_view>> named;  // after the block
    bool withBlock;
    std::string want;
  };
  const Case cases[] = {
      {"block alone", {}, true, "Cache-Control: no-cache\nPragma: no\nX-Z: 1\n"},
      {"in order, between the block's",
       {{"Accept-Ranges", "bytes"}, {"Content-Length", "3"}, {"Content-Type", "t"}},
       true,
       "Accept-Ranges: bytes\nCache-Control: no-cache\nContent-Length: 3\nContent-Type: t\n"
       "Pragma: no\nX-Z: 1\n"},
      {"out of order",
       {{"Last-Modified", "d"}, {"Content-Type", "t"}, {"Content-Range", "r"}, {"A", "a"}},
       false,
       "A: a\nContent-Range: r\nContent-Type: t\nLast-Modified: d\n"},
      {"a name set twice",
       {{"Content-Type", "t"}, {"Content-Type", "u"}},
       false,
       "Content-Type: u\n"},
      {"a name of the block set again",
       {{"Pragma", "yes"}},
       true,
       "Cache-Control: no-cache\nPragma: yes\nX-Z: 1\n"},
      {"names alike for eight bytes",
       {{"Content-Type", "3"}, {"Content-", "0"}, {"Content-Range", "2"}, {"Content-Length", "1"}},
       false,
       "Content-: 0\nContent-Length: 1\nContent-Range: 2\nContent-Type: 3\n"},
  };
  for (const Case& c : cases) {
    DirectReply reply;
    if (c.withBlock) {
      EXPECT_TRUE(reply.set(block)) << c.what;
    }
    for (auto [name, value] : c.named) EXPECT_TRUE(reply.set(name, value)) << c.what;
    EXPECT_EQ(lines(reply), c.want) << c.what;
  }
}

// A block's lines are what the response writer would write of it: a name that is no token
// is left out, and values lose their blanks. A field the framing reads is among the fields
// set by name, where the connection's framing looks for it, and still replaces the block's.
TEST(DirectReply, ABlockGoesOutAsTheWriterWouldWriteIt) {
  static const FieldBlock odd{{"Bad Name", "x"}, {"A", " 1 "}, {"B", "\t2"}};
  DirectReply reply;
  EXPECT_TRUE(reply.set(odd));
  EXPECT_EQ(lines(reply), "A: 1\nB: 2\n");

  static const FieldBlock framing{{"Content-Type", "a"}, {"X-A", "1"}};
  DirectReply typed;
  EXPECT_TRUE(typed.set(framing));
  EXPECT_EQ(knownFields(typed.namedFields()).contentType.value_or("<none>"), "a");
  EXPECT_EQ(typed.known().contentType.value_or("<none>"), "a");
  EXPECT_TRUE(typed.set("Content-Type", "b"));
  EXPECT_EQ(lines(typed), "Content-Type: b\nX-A: 1\n");
  EXPECT_EQ(typed.known().contentType.value_or("<none>"), "b");
}

// The fields the framing reads are known as they are set, replaced and deleted, however
// they come: by a literal name, by a name of the program's text, in a block or as a count.
TEST(DirectReply, KnowsTheFramingFieldsAsTheyAreSet) {
  const auto same = [](const KnownFields& a, const KnownFields& b) {
    return a.contentLength == b.contentLength && a.transferEncoding == b.transferEncoding &&
           a.connection == b.connection && a.contentType == b.contentType &&
           a.contentEncoding == b.contentEncoding && a.trailer == b.trailer && a.date == b.date;
  };
  static const FieldBlock framing{{"Connection", "close"}, {"Trailer", "X"}, {"X-B", "2"}};
  using Step = void (*)(DirectReply&);
  struct Case {
    const char* what;
    Step steps;
    std::int64_t length;  // the count the reply's Content-Length gives
  };
  const Case cases[] = {
      {"literal names",
       [](DirectReply& r) {
         r.set("Content-Length", "12");
         r.set("Date", "d");
         r.set("Transfer-Encoding", "chunked");
         r.set("Content-Encoding", "gzip");
       },
       12},
      {"names of the program's text",
       [](DirectReply& r) {
         static const std::string names[] = {"Content-Length", "Content-Type", "Date"};
         for (const std::string& name : names) r.set(name, "7");
       },
       7},
      {"a count", [](DirectReply& r) { r.setContentLength(1024); }, 1024},
      {"a count set again by name",
       [](DirectReply& r) {
         r.setContentLength(1024);
         r.set("Content-Length", "x");
       },
       -1},
      {"a value that is no count", [](DirectReply& r) { r.set("Content-Length", "-1"); }, -1},
      {"replaced and deleted",
       [](DirectReply& r) {
         r.set("Content-Type", "a");
         r.set("Content-Type", "b");
         r.setContentLength(3);
         r.set("Date", "d");
         r.del("Content-Length");
         r.del("Date");
         r.del(std::string("Content-Type"));
       },
       -1},
      {"a block that frames", [](DirectReply& r) { r.set(framing); }, -1},
      {"the block's deleted",
       [](DirectReply& r) {
         r.set(framing);
         r.del("Trailer");
         r.del("Connection");
       },
       -1},
  };
  for (const Case& c : cases) {
    DirectReply reply;
    c.steps(reply);
    EXPECT_TRUE(same(reply.known(), knownFields(reply.namedFields()))) << c.what;
    EXPECT_EQ(reply.contentLength(), c.length) << c.what;
  }
  DirectReply counted;
  counted.setContentLength(1024);
  EXPECT_EQ(lines(counted), "Content-Length: 1024\n");
}

// The head has room for every value a field ever took, as its fields come and go: the room
// it takes is counted as they are set, not again as the head is written.
TEST(DirectReply, TheHeadHoldsEveryValueSet) {
  static const FieldBlock block{{"Cache-Control", "no-cache"}, {"Pragma", "no"}};
  const std::string longer(3000, 'v');
  DirectReply reply;
  reply.set(block);
  reply.set("X-B", "1");
  reply.set("X-A", "2");     // before the last: put in its place
  reply.set("X-B", longer);  // a value replaced in place
  reply.del("Pragma");       // the block's lines become fields set by name
  reply.set("Cache-Control", longer);
  EXPECT_EQ(lines(reply), "Cache-Control: " + longer + "\nX-A: 2\nX-B: " + longer + "\n");
}

TEST(DirectReply, DeletesFromEitherRun) {
  static const FieldBlock block{{"Cache-Control", "no-cache"}, {"Pragma", "no"}};
  DirectReply reply;
  reply.set(block);
  reply.set("Content-Type", "t");
  reply.set("Etag", "\"e\"");
  EXPECT_TRUE(reply.has("Pragma"));
  EXPECT_TRUE(reply.has("Etag"));
  EXPECT_FALSE(reply.has("Date"));
  reply.del("Pragma");
  reply.del("Content-Type");
  reply.del("Missing");
  EXPECT_FALSE(reply.has("Pragma"));
  EXPECT_EQ(lines(reply), "Cache-Control: no-cache\nEtag: \"e\"\n");
}

TEST(DirectReply, RoomRunsOutAsAFalse) {
  DirectReply reply;
  static const std::string names[] = {"A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8",
                                      "A9", "B0", "B1", "B2", "B3", "B4", "B5", "B6"};
  for (std::size_t i = 0; i < DirectReply::kMaxFields; ++i) EXPECT_TRUE(reply.set(names[i], "v"));
  EXPECT_FALSE(reply.set(names[DirectReply::kMaxFields], "v"));
  EXPECT_TRUE(reply.set(names[0], "w"));  // a name already there still takes a value
  EXPECT_EQ(reply.scratch(DirectReply::kScratchRoom).size(), DirectReply::kScratchRoom);
  EXPECT_TRUE(reply.scratch(1).empty());
  EXPECT_FALSE(reply.setFile(std::string(DirectReply::kPathRoom, 'p'), 0, {}, 0, 0));
  EXPECT_TRUE(reply.setFile(std::string(DirectReply::kPathRoom - 1, 'p'), 0, {}, 0, 0));
  EXPECT_EQ(reply.path().size(), DirectReply::kPathRoom - 1);
}

// A request used again after reset parses as a fresh one would: nothing of the last stays.
TEST(RequestReset, LeavesNothingOfTheLastRequest) {
  Request used;
  used.method = "POST";
  used.requestUri = "/a?b";
  used.url = {"/a", "/%61", "b", true};
  used.protoMajor = 2;
  used.protoMinor = 0;
  used.header.add("X-Long", std::string(10000, 'x'));
  used.host = "example";
  used.contentLength = 5;
  used.remoteAddr = "1.2.3.4:5";
  used.authorization = "Basic x";
  used.reset();
  const Request fresh;
  EXPECT_EQ(used.method, fresh.method);
  EXPECT_EQ(used.requestUri, fresh.requestUri);
  EXPECT_EQ(used.url.path, fresh.url.path);
  EXPECT_EQ(used.url.rawPath, fresh.url.rawPath);
  EXPECT_EQ(used.url.rawQuery, fresh.url.rawQuery);
  EXPECT_EQ(used.url.forceQuery, fresh.url.forceQuery);
  EXPECT_EQ(used.protoMajor, fresh.protoMajor);
  EXPECT_EQ(used.protoMinor, fresh.protoMinor);
  EXPECT_TRUE(used.header.empty());
  EXPECT_EQ(used.header.records().capacity() <= 4096, true) << "a long head's room goes";
  EXPECT_EQ(used.host, fresh.host);
  EXPECT_EQ(used.contentLength, fresh.contentLength);
  EXPECT_EQ(used.remoteAddr, fresh.remoteAddr);
  EXPECT_EQ(used.authorization, fresh.authorization);
}

}  // namespace
}  // namespace ombrix::httpserver
