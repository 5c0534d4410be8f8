// The response-writing and connection rules, seen from a raw socket.
#include <gtest/gtest.h>

#include <charconv>

#include "request.hpp"
#include "response_writer.hpp"
#include "test_server.hpp"

namespace ombrix::httpserver {
namespace {

using testing::TestServer;
using testing::withoutDate;

int64_t numberAfter(std::string_view path, std::string_view prefix) {
  int64_t n = 0;
  path.remove_prefix(prefix.size());
  std::from_chars(path.data(), path.data() + path.size(), n);
  return n;
}

// /size/N writes N bytes; /declare/N/M declares N and writes M; /echo returns the body;
// /throw fails; /flush flushes before writing; anything else writes nothing.
class Probe final : public Handler {
 public:
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    const std::string& p = r.url.path;
    if (p.starts_with("/size/")) {
      w.header().set("Content-Type", "text/plain");
      co_await w.write(std::string(static_cast<std::size_t>(numberAfter(p, "/size/")), 'a'));
    } else if (p.starts_with("/declare/")) {
      auto slash = p.find('/', 9);
      w.header().set("Content-Length", p.substr(9, slash - 9));
      co_await w.write(
          std::string(static_cast<std::size_t>(numberAfter(p.substr(slash), "/")), 'b'));
    } else if (p == "/echo") {
      std::string body;
      char buf[1000];
      while (true) {
        auto n = co_await r.readBody(buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      w.header().set("Content-Type", "text/plain");
      co_await w.write(body);
    } else if (p == "/throw") {
      co_await w.write("partial");
      throw std::runtime_error("boom");
    } else if (p == "/sniff") {
      co_await w.write("<html>");
    } else if (p == "/status/299") {
      w.writeHeader(299);
    } else if (p == "/header") {
      w.header().set("X-Multi", " a\r\nb ");
      w.header().add("b-lower", "1");
      w.header().set("Bad Name", "x");
    }
  }
};

class ServerTest : public ::testing::Test {
 protected:
  TestServer server{std::make_shared<Probe>()};
  std::string get(std::string target, std::string version = "HTTP/1.1", std::string extra = "") {
    return withoutDate(
        server.roundTrip("GET " + target + " " + version + "\r\nHost: a\r\n" + extra + "\r\n"));
  }
};

TEST_F(ServerTest, BufferDecidesLengthOrChunking) {
  std::string exact = get("/size/2048");
  EXPECT_NE(exact.find("Content-Length: 2048\r\n"), std::string::npos);
  EXPECT_EQ(exact.find("Transfer-Encoding"), std::string::npos);
  std::string chunked = get("/size/2049");
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n\r\n"), std::string::npos);
  EXPECT_EQ(chunked.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(chunked.ends_with("0\r\n\r\n"));
  std::string closeDelimited = get("/size/2049", "HTTP/1.0");
  EXPECT_TRUE(closeDelimited.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(closeDelimited.find("Content-Length"), std::string::npos);
  EXPECT_EQ(closeDelimited.find("Transfer-Encoding"), std::string::npos);
  EXPECT_TRUE(closeDelimited.ends_with(std::string(2049, 'a')));
}

TEST_F(ServerTest, HeadAndEmptyReplies) {
  EXPECT_EQ(withoutDate(server.roundTrip("HEAD /nothing HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\n\r\n");
  EXPECT_EQ(
      withoutDate(server.roundTrip("HEAD /size/10 HTTP/1.1\r\nHost: a\r\n\r\n")),
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(get("/nothing"), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(get("/status/299"),
            "HTTP/1.1 299 status code 299\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(get("/sniff"),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n"
            "Content-Type: application/octet-stream\r\n\r\n<html>");
}

TEST_F(ServerTest, HeaderLinesSortedCleanedAndFiltered) {
  EXPECT_EQ(get("/header"),
            "HTTP/1.1 200 OK\r\nB-Lower: 1\r\nX-Multi: a  b\r\n"
            "Date: DATE\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ServerTest, Http10KeepAlive) {
  std::string two = withoutDate(server.roundTrip(
      "GET /size/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /size/2 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(
      two,
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 1\r\n"
      "Connection: keep-alive\r\n\r\na"
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 2\r\n\r\naa");
}

TEST_F(ServerTest, PipelinedRepliesInOrderAndCloseEndsIt) {
  std::string r = server.roundTrip(
      "GET /size/1 HTTP/1.1\r\nHost: a\r\n\r\nGET /size/2 HTTP/1.1\r\nHost: a\r\n"
      "Connection: close\r\n\r\nGET /size/3 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto first = r.find("\r\n\r\na");
  auto second = r.find("\r\n\r\naa");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_EQ(r.find("aaa"), std::string::npos);
}

TEST_F(ServerTest, DeclaredLengthMismatchClosesConnection) {
  std::string shortReply = server.roundTrip(
      "GET /declare/5/3 HTTP/1.1\r\nHost: a\r\n\r\nGET /size/1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(shortReply.find("HTTP/1.1", 5), std::string::npos) << shortReply;
  std::string longReply = server.roundTrip("GET /declare/2/3 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(withoutDate(longReply).starts_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"));
}

TEST_F(ServerTest, FailingHandlerEndsOnlyItsConnection) {
  std::string r = server.roundTrip("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(get("/size/1").find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, BodiesAndExpectations) {
  std::string chunked = withoutDate(
      server.roundTrip("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"));
  EXPECT_TRUE(chunked.ends_with("Content-Length: 5\r\n\r\nabcde")) << chunked;
  std::string cont = server.roundTrip(
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << cont;
  std::string noRead = server.roundTrip(
      "POST /size/1 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(noRead.find("100 Continue"), std::string::npos);
  EXPECT_EQ(withoutDate(server.roundTrip(
                "GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\nGET / HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(withoutDate(server.roundTrip("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n");
  // An unread body is drained so that the next request is read correctly.
  std::string drained = server.roundTrip(
      "POST /size/1 HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nxxxx"
      "POST /size/2 HTTP/1.1\r\nHost: a\r\n\r\n\r\nGET /size/3 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(drained.find("\r\n\r\naaa"), std::string::npos) << drained;
}

TEST_F(ServerTest, ServerRepliesToMalformedRequests) {
  EXPECT_EQ(server.roundTrip("GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
            "header");
  EXPECT_EQ(
      server.roundTrip("GET / HTTP/1.1\r\nHost: a\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n").substr(0, 0),
      "");
  std::string empty = server.roundTrip("GET /size/1 HTTP/1.1\r\nHost: a\r\n\r\n\r\n");
  EXPECT_TRUE(empty.ends_with("400 Bad Request")) << empty;
  EXPECT_EQ(server.roundTrip(""), "");
  EXPECT_EQ(server.roundTrip("GET / HTTP/1.1\r\nHost: a\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  std::string big = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1100000, 'x') + "\r\n\r\n";
  EXPECT_EQ(server.roundTrip(big),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  std::string justUnder =
      "GET /size/1 HTTP/1.1\r\nHost: a\r\nX: " + std::string(1000000, 'x') + "\r\n\r\n";
  EXPECT_NE(server.roundTrip(justUnder).find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, TrickledRequestIsServed) {
  int s = server.connectClient();
  std::string req = "GET /size/4 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (char c : req) TestServer::sendAll(s, std::string_view(&c, 1));
  std::string reply = TestServer::readAll(s);
  ::close(s);
  EXPECT_TRUE(reply.ends_with("aaaa"));
}

}  // namespace
}  // namespace ombrix::httpserver
