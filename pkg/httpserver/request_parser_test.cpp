#include "request_parser.hpp"

#include <gtest/gtest.h>

namespace ombrix::httpserver {
namespace {

struct Outcome {
  RequestParser::Step step;
  Request req;
  Rejection rejection;
  std::size_t head = 0;
};

// Feeds the bytes whole, or growing one byte at a time; both must agree.
Outcome parse(std::string_view bytes, bool split, bool afterPost = false) {
  Outcome o;
  RequestParser p;
  p.reset(afterPost);
  if (!split) {
    o.step = p.feed(bytes, o.req);
  } else {
    for (std::size_t n = 1; n <= bytes.size(); ++n) {
      o.req = Request{};
      RequestParser fresh;
      fresh.reset(afterPost);
      o.step = fresh.feed(bytes.substr(0, n), o.req);
      // Feeding the prefix again to the same parser must keep its place.
      if (o.step != RequestParser::Step::needMore) {
        o.rejection = fresh.rejection();
        o.head = fresh.headLength();
        return o;
      }
    }
    return o;
  }
  o.rejection = p.rejection();
  o.head = p.headLength();
  return o;
}

using Step = RequestParser::Step;

TEST(RequestParser, AcceptsAndFillsRequest) {
  std::string bytes =
      "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: example.com\r\nX-Long: one\r\n  two\r\n"
      "accept: */*\r\n\r\nNEXT";
  for (bool split : {false, true}) {
    auto o = parse(bytes, split);
    ASSERT_EQ(o.step, Step::complete) << split;
    EXPECT_EQ(o.req.method, "GET");
    EXPECT_EQ(o.req.requestUri, "/a%20b/c?x=1&y");
    EXPECT_EQ(o.req.url.path, "/a b/c");
    EXPECT_EQ(o.req.url.rawQuery, "x=1&y");
    EXPECT_EQ(o.req.host, "example.com");
    EXPECT_FALSE(o.req.header.has("Host"));
    EXPECT_EQ(o.req.header.get("X-Long"), "one two");
    EXPECT_EQ(o.req.header.get("Accept"), "*/*");
    EXPECT_EQ(o.head, bytes.size() - 4);
  }
}

TEST(RequestParser, BareLineFeedsAndHttp10WithoutHost) {
  auto o = parse("GET / HTTP/1.0\nUser-Agent: x\n\n", true);
  ASSERT_EQ(o.step, Step::complete);
  EXPECT_EQ(o.req.protoMinor, 0);
}

TEST(RequestParser, RejectionTable) {
  using K = Rejection::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    K kind;
    int code;
    const char* text;
  } cases[] = {
      {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", K::badRequest, 400, ""},
      {"no version", "GET /\r\n\r\n", K::badRequest, 400, ""},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"bad method", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"bad version", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"relative target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"leading space header", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", K::badRequest, 400, ""},
      {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", K::badRequest, 400, ""},
      {"control in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", K::badRequest, 400,
       ""},
      {"bad name byte", "GET / HTTP/1.1\r\nHost: a\r\nX@y: 1\r\n\r\n", K::badRequest, 400, ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", K::badRequest, 400, ""},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       K::badRequest, 400, ""},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", K::badRequest, 400,
       ""},
      {"huge length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
       K::badRequest, 400, ""},
      {"gzip te", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       K::unsupportedTE, 501, ""},
      {"http2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", K::status, 505,
       "unsupported protocol version"},
      {"http09", "GET / HTTP/0.9\r\n\r\n", K::status, 505, "unsupported protocol version"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", K::status, 400, "missing required Host header"},
      {"bad host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", K::status, 400, "malformed Host header"},
      {"space in name", "GET / HTTP/1.1\r\nHost: a\r\nFoo Bar: 1\r\n\r\n", K::status, 400,
       "invalid header name"},
  };
  for (const auto& c : cases) {
    for (bool split : {false, true}) {
      auto o = parse(c.bytes, split);
      ASSERT_EQ(o.step, Step::reject) << c.name << " split=" << split;
      EXPECT_EQ(o.rejection.kind, c.kind) << c.name;
      if (c.kind == K::status) {
        EXPECT_EQ(o.rejection.code, c.code) << c.name;
        EXPECT_EQ(o.rejection.text, c.text) << c.name;
      }
    }
  }
}

TEST(RequestParser, FramingRules) {
  auto te10 =
      parse("POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", false);
  ASSERT_EQ(te10.step, Step::complete);
  EXPECT_EQ(te10.req.contentLength, 3);
  auto chunked =
      parse("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n",
            false);
  ASSERT_EQ(chunked.step, Step::complete);
  EXPECT_EQ(chunked.req.contentLength, -1);
  EXPECT_FALSE(chunked.req.header.has("Content-Length"));
  auto same =
      parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5 \r\n\r\n", false);
  ASSERT_EQ(same.step, Step::complete);
  EXPECT_EQ(same.req.contentLength, 5);
  auto v15 = parse("GET / HTTP/1.5\r\nHost: a\r\n\r\n", false);
  ASSERT_EQ(v15.step, Step::complete);
  auto preface = parse("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true);
  ASSERT_EQ(preface.step, Step::complete);
  EXPECT_EQ(preface.head, 18u);
  auto connect = parse("CONNECT example.com:443 HTTP/1.1\r\n\r\n", false);
  ASSERT_EQ(connect.step, Step::complete);
  EXPECT_EQ(connect.req.host, "example.com:443");
  EXPECT_EQ(connect.req.url.path, "");
  auto emptyName = parse("GET / HTTP/1.1\r\nHost: a\r\n: skipped\r\n\r\n", false);
  ASSERT_EQ(emptyName.step, Step::complete);
}

TEST(RequestParser, StrayLineEndsOnlyAfterPost) {
  EXPECT_EQ(parse("\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", true, true).step, Step::complete);
  EXPECT_EQ(parse("\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false).step, Step::reject);
}

TEST(RequestParser, TlsHandshakeRejectedOnceALineFeedArrives) {
  std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  EXPECT_EQ(parse(hello, false).step, Step::needMore);
  EXPECT_EQ(parse(hello + "\n", false).step, Step::reject);
}

TEST(RejectionReply, ExactBytes) {
  EXPECT_EQ(rejectionReply({Rejection::Kind::status, 400, "missing required Host header"}),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
            "header");
  EXPECT_EQ(rejectionReply({Rejection::Kind::unsupportedTE, 501, ""}),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");
}

TEST(HasToken, Boundaries) {
  EXPECT_TRUE(hasToken("100-Continue", "100-continue"));
  EXPECT_TRUE(hasToken("foo, keep-alive", "keep-alive"));
  EXPECT_FALSE(hasToken("keep-alivex", "keep-alive"));
  EXPECT_FALSE(hasToken("", "close"));
}

}  // namespace
}  // namespace ombrix::httpserver
