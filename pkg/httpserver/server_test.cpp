// The response-writing and connection rules, seen from a raw socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "request.hpp"
#include "response_writer.hpp"
#include "test/support/stderr_capture.hpp"
#include "test_server.hpp"
#include "uring_loop.hpp"

namespace ombrix::httpserver {
namespace {

using testing::TestServer;
using testing::withoutDate;

// A sixty-byte file of digits, made once for the process.
const std::string& sixtyByteFile() {
  static const std::string path = [] {
    char name[] = "/tmp/ombrix-server-test-XXXXXX";
    int fd = ::mkstemp(name);
    std::string digits;
    for (int i = 0; i < 60; ++i) digits.push_back(static_cast<char>('0' + i % 10));
    if (fd < 0 || ::write(fd, digits.data(), digits.size()) != 60) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(sixtyByteFile().c_str()); });
    return std::string(name);
  }();
  return path;
}

int64_t numberAfter(std::string_view path, std::string_view prefix) {
  int64_t n = 0;
  path.remove_prefix(prefix.size());
  std::from_chars(path.data(), path.data() + path.size(), n);
  return n;
}

// /size/N writes N bytes; /declare/N/M declares N and writes M; /echo returns the body;
// /throw fails; /n/K writes "K;"; /slow takes 300 ms; anything else writes nothing.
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
    } else if (p.starts_with("/n/")) {
      co_await w.write(p.substr(3) + ";");
    } else if (p == "/slow") {
      co_await r.sleepUnlessCancelled(std::chrono::milliseconds(300));
    } else if (p == "/sniff") {
      co_await w.write("<html>");
    } else if (p == "/status/299") {
      w.writeHeader(299);
    } else if (p == "/header") {
      w.header().set("X-Multi", " a\r\nb ");
      w.header().add("b-lower", "1");
      w.header().set("Bad Name", "x");
      w.header().add("y:z", "x");
    } else if (p.starts_with("/file/")) {
      // N bytes of the sixty-byte file from its byte 10 on, announced as N.
      int64_t n = numberAfter(p, "/file/");
      int fd = ::open(sixtyByteFile().c_str(), O_RDONLY | O_CLOEXEC);
      w.header().set("Content-Length", std::to_string(n));
      co_await w.sendFile(fd, 10, n);
      ::close(fd);
    } else if (p == "/thread") {
      // The serving I/O thread and its engine.
      std::ostringstream id;
      id << (UringLoop::current() ? "ring " : "epoll ") << std::this_thread::get_id();
      co_await w.write(id.str());
    } else if (p == "/many") {
      // More fields than a usual reply, added out of order, one name twice.
      for (int i = 29; i >= 0; --i) w.header().set("X-F" + std::to_string(100 + i), "v");
      w.header().add("Dup", "1");
      w.header().add("Dup", "2");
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

TEST_F(ServerTest, ManyHeaderLinesAreSortedStably) {
  std::string want = "HTTP/1.1 200 OK\r\nDup: 1\r\nDup: 2\r\n";
  for (int i = 0; i < 30; ++i) want += "X-F" + std::to_string(100 + i) + ": v\r\n";
  want += "Date: DATE\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(get("/many"), want);
}

// A small file's bytes are read behind the header: exactly those asked for go out, and a
// file that holds fewer sends what it has, then ends the connection.
TEST_F(ServerTest, FileBytesGoOutExactlyAndAShortFileEndsTheConnection) {
  std::string digits;
  for (int i = 0; i < 60; ++i) digits.push_back(static_cast<char>('0' + i % 10));
  std::string got =
      withoutDate(server.roundTrip("GET /file/20 HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "GET /file/70 HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "GET /file/5 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nDate: DATE\r\n\r\n" + digits.substr(10, 20) +
                "HTTP/1.1 200 OK\r\nContent-Length: 70\r\nDate: DATE\r\n\r\n" + digits.substr(10));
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

// Requests that arrive while a slow one is served wait in the connection (and, past its
// limit, in the kernel): all of them are answered, in order, none lost or doubled.
TEST_F(ServerTest, ManyRequestsPipelinedBehindASlowOneAreAllAnsweredInOrder) {
  constexpr int kRequests = 8000;  // about 300 KB of requests
  std::string requests = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < kRequests; ++i)
    requests += "GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  int s = server.connectClient();
  std::thread sender([&] {
    TestServer::sendAll(s, requests);
    ::shutdown(s, SHUT_WR);
  });
  std::string replies = TestServer::readAll(s);
  sender.join();
  ::close(s);
  std::string bodies;
  for (std::size_t at = replies.find("\r\n\r\n"); at != std::string::npos;
       at = replies.find("\r\n\r\n", at + 4)) {
    std::size_t end = replies.find(';', at + 4);
    if (end != std::string::npos && end < replies.find("HTTP/1.1", at))
      bodies += replies.substr(at + 4, end - at - 3);
  }
  std::string expected;
  for (int i = 0; i < kRequests; ++i) expected += std::to_string(i) + ";";
  EXPECT_EQ(bodies, expected);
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

// The local time as the error log stamps its lines; the fields are zero-padded, so stamps
// compare as text in time order.
std::string logStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return stamp;
}

// The client's own address, which the server sees as the peer.
std::string localAddress(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST_F(ServerTest, FailingHandlerIsLoggedWithPeerAndStackWhileOthersGoOn) {
  int kept = server.connectClient();
  TestServer::sendAll(kept, "GET /size/1 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(TestServer::readReply(kept).ends_with("\r\n\r\na"));

  testsupport::StderrCapture capture;
  std::string before = logStamp();
  int failing = server.connectClient();
  std::string peer = localAddress(failing);
  TestServer::sendAll(failing, "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string seen = TestServer::readAll(failing);  // the log line is written before the close
  ::close(failing);
  std::string after = logStamp();
  const std::string log = capture.finish();

  // "partial" never left the response buffer, so the peer sees no reply at all.
  EXPECT_EQ(seen, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) http: panic serving ([^ ]+): boom\n)")))
      << log;
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(m[2].str(), peer);
  // The rest is the stack dump: frame lines, each indented by a tab, so no line of it can be
  // taken for a log line of its own; and the log holds nothing else.
  std::string dump = log.substr(static_cast<std::size_t>(m.length(0)));
  EXPECT_LE(dump.size(), 65536u);
  ASSERT_TRUE(dump.ends_with("\n")) << dump;
  int frames = 0;
  for (std::size_t at = 0; at < dump.size(); at = dump.find('\n', at) + 1) {
    std::string frame = dump.substr(at, dump.find('\n', at) - at);
    EXPECT_TRUE(std::regex_match(frame, std::regex("\t0x[0-9a-f]+ .+"))) << frame;
    ++frames;
  }
  EXPECT_GE(frames, 2) << dump;

  // The connection that was open before goes on, and new ones are served.
  TestServer::sendAll(kept, "GET /size/2 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(TestServer::readReply(kept).ends_with("\r\n\r\naa"));
  ::close(kept);
  EXPECT_TRUE(get("/size/3").ends_with("\r\n\r\naaa"));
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
  // An empty line after a GET is not skipped: the first request is answered, then the line
  // is a malformed request and gets the generic reply; the request after it is never read.
  EXPECT_EQ(withoutDate(server.roundTrip(
                "GET / HTTP/1.1\r\nHost: a\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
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

// A kept-alive connection's next request arrives while it idles, in two pieces cut around
// the size of what an idle wait may read at once, and with a request pipelined behind it.
TEST_F(ServerTest, NextRequestInPiecesOnAnIdleConnection) {
  const std::string padding(150, 'p');
  const std::string second = "GET /n/2 HTTP/1.1\r\nHost: a\r\nX-Pad: " + padding + "\r\n\r\n";
  const std::string third = "GET /n/3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (std::size_t cut : {1, 30, 63, 64, 65, 100, 190}) {
    int s = server.connectClient();
    TestServer::sendAll(s, "GET /n/1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(TestServer::readReply(s).ends_with("1;")) << cut;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the connection idles
    const std::string rest = second + third;
    TestServer::sendAll(s, rest.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TestServer::sendAll(s, rest.substr(cut));
    std::string replies = TestServer::readAll(s);
    ::close(s);
    EXPECT_NE(replies.find("\r\n\r\n2;"), std::string::npos) << cut << replies;
    EXPECT_TRUE(replies.ends_with("\r\n\r\n3;")) << cut << replies;
  }
}

// A peer that closes an idle kept-alive connection is let go without a reply.
// The server takes a connection over when its first bytes arrive; one that stays silent
// past the kernel's wait for them is still served when it speaks, and so is one that
// closes without a word (it gets nothing).
TEST_F(ServerTest, AClientThatSpeaksLateIsServed) {
  int late = server.connectClient();
  int mute = server.connectClient();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  TestServer::sendAll(late, "GET /n/7 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(TestServer::readReply(late).ends_with("7;"));
  ::shutdown(mute, SHUT_WR);
  EXPECT_EQ(TestServer::readAll(mute), "");
  ::close(mute);
  ::close(late);
}

TEST_F(ServerTest, PeerClosingAnIdleConnectionGetsNothing) {
  int s = server.connectClient();
  TestServer::sendAll(s, "GET /n/1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(TestServer::readReply(s).ends_with("1;"));
  ::shutdown(s, SHUT_WR);
  EXPECT_EQ(TestServer::readAll(s), "");
  ::close(s);
}

// A server that stops ends every connection it holds, without a reply to what is in flight:
// one idle between requests (the engine's wait holds it) and one whose handler still works.
TEST(ServerStop, EndsTheConnectionsItHolds) {
  int idle = -1;
  int busy = -1;
  {
    TestServer server(std::make_shared<Probe>());
    idle = server.connectClient();
    TestServer::sendAll(idle, "GET /n/1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(TestServer::readReply(idle).ends_with("1;"));
    busy = server.connectClient();
    TestServer::sendAll(busy, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handler has started
  }
  // Each peer reads the end of the stream, not its ten-second time-out.
  EXPECT_EQ(TestServer::readAll(idle), "");
  EXPECT_EQ(TestServer::readAll(busy), "");
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(::recv(busy, &c, 1, MSG_DONTWAIT), 0);
  ::close(idle);
  ::close(busy);
}

// Ring threads take new connections in turn: the kernel wakes one waiting thread per
// connection, the one that has waited longest. (Had every thread woken for every
// connection, whichever got to the listener first would take it, in no fixed order.)
TEST(ServerThreads, RingThreadsTakeNewConnectionsInTurn) {
  constexpr std::size_t kThreads = 4;
  TestServer server(std::make_shared<Probe>(), kThreads);
  auto servingThread = [&] {
    std::string reply = server.roundTrip("GET /thread HTTP/1.1\r\nHost: a\r\n\r\n");
    return reply.substr(reply.find("\r\n\r\n") + 4);
  };
  // The threads start one after another: go on until each has taken a connection.
  std::set<std::string> seen;
  for (int i = 0; i < 400 && seen.size() < kThreads; ++i) seen.insert(servingThread());
  ASSERT_FALSE(seen.empty());
  const auto onRing = [](const std::string& t) { return t.starts_with("ring "); };
  if (std::none_of(seen.begin(), seen.end(), onRing)) {
    if (std::getenv("CI")) FAIL() << "the server did not set up io_uring";
    GTEST_SKIP() << "no io_uring here";
  }
  ASSERT_TRUE(std::all_of(seen.begin(), seen.end(), onRing)) << "a thread serves on epoll";
  ASSERT_EQ(seen.size(), kThreads);
  // A thread still busy with its last connection when the next one comes is not waiting
  // yet, and the kernel passes it by: on a loaded machine one round may be out of turn.
  // Three rounds out of turn are not load: woken at random, a round of 24 would be in turn
  // about once in 4^20.
  const auto inTurn = [](const std::vector<std::string>& order) {
    for (std::size_t i = 0; i + kThreads < order.size(); ++i)
      if (order[i] != order[i + kThreads]) return false;
    return std::set<std::string>(order.begin(), order.begin() + kThreads).size() == kThreads;
  };
  std::vector<std::string> order;
  for (int round = 0; round < 3; ++round) {
    order.clear();
    for (int i = 0; i < 24; ++i) order.push_back(servingThread());
    if (inTurn(order)) return;
  }
  std::string taken;
  for (const auto& t : order) taken += t + "\n";
  FAIL() << "three rounds out of turn; the last one:\n" << taken;
}

// Lowers the process's descriptor limit so that exactly `spare` more can be opened. The
// limit bounds descriptor numbers, so the gaps below the highest one open are filled first.
void leaveSpareDescriptors(int spare) {
  int top = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    top = std::max(top, std::stoi(e.path().filename().string()));
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    if (fd > top) {
      ::close(fd);
      break;
    }
  }
  rlim_t limit = static_cast<rlim_t>(top + 1 + spare);
  rlimit lim{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::abort();
}

// Many threads asked for and few descriptors to spare: fewer threads serve, instead of the
// threads taking every descriptor (or the process ending when one of them finds none).
TEST(ServerDescriptorsDeathTest, FewDescriptorsServeWithFewerThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        leaveSpareDescriptors(24);
        bool served = false;
        {
          TestServer server(std::make_shared<Probe>(), 8);
          served = server.roundTrip("GET /n/1 HTTP/1.1\r\nHost: a\r\n\r\n").ends_with("1;");
        }
        std::_Exit(served ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without a descriptor for even one thread's engine, serving ends with the error, logged.
// Not in the address-sanitizer build: its undefined-behaviour checker opens a pipe the first
// time it checks an object's type, and with no descriptor left it reports every such check.
#if !defined(__SANITIZE_ADDRESS__)
TEST(ServerDescriptorsDeathTest, NoDescriptorForAnEngineEndsServingWithTheError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener < 0 || ::listen(listener, 16) != 0) std::_Exit(4);
        leaveSpareDescriptors(1);
        Error e = Server(std::make_shared<Probe>(), 4).serve(listener);
        std::_Exit(e.errnum == EMFILE ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "http: cannot serve: too many open files\n");
}
#endif

}  // namespace
}  // namespace ombrix::httpserver
