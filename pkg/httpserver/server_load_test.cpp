// Many clients at once against the in-process server: pipelining, request bodies, and peers
// that vanish in the middle of a reply. Run under the sanitizer builds too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "request.hpp"
#include "response_writer.hpp"
#include "test_server.hpp"

namespace ombrix::httpserver {
namespace {

using testing::TestServer;

constexpr std::size_t kBigReply = 1 << 20;

// /big writes a megabyte in pieces; /echo returns the body; anything else a short text.
class LoadHandler final : public Handler {
 public:
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    w.header().set("Content-Type", "text/plain");
    if (r.url.path == "/big") {
      std::string piece(16384, 'b');
      for (std::size_t sent = 0; sent < kBigReply; sent += piece.size()) {
        auto written = co_await w.write(piece);
        if (!written) co_return;
      }
    } else if (r.url.path == "/echo") {
      std::string body;
      char buf[4096];
      while (true) {
        auto n = co_await r.readBody(buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      co_await w.write(body);
    } else {
      co_await w.write("ok");
    }
  }
};

TEST(ServerLoad, ConcurrentClientsPipeliningAndDisconnects) {
  TestServer server(std::make_shared<LoadHandler>(), 2);
  std::atomic<int> failures{0};
  auto client = [&](int id) {
    for (int i = 0; i < 30; ++i) {
      switch ((id + i) % 3) {
        case 0: {  // three pipelined requests, the last one closes
          std::string reply = server.roundTrip(
              "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
              "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
              false);
          if (!reply.ends_with("ok") || reply.find("hello") == std::string::npos) ++failures;
          break;
        }
        case 1:  // a peer that reads a little of a large reply and goes away
          server.leaveMidReply("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
          break;
        default: {  // a whole large reply
          std::string reply = server.roundTrip("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
          if (reply.size() < kBigReply) ++failures;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 8; ++id) threads.emplace_back(client, id);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ombrix::httpserver
