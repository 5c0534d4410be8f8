// The program's operator new and delete (the heap sampler in front of the per-thread block
// lists) under a real server: many clients, pipelined and kept-alive requests, peers that
// leave in the middle of a reply, and handlers that allocate blocks of every size class.
// Built with AddressSanitizer in every test run (pkg/threadblocks/asan_tree.cmake), where a
// use of a released block is reported even though the lists keep it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cpprof/heap_sampler.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"
#include "pkg/httpserver/test_server.hpp"
#include "pkg/threadblocks/thread_blocks.hpp"

namespace ombrix::cpprof {
namespace {

using httpserver::testing::TestServer;

// /sizes makes and drops a string of every size up to the lists' largest and answers with
// what its thread keeps and has allocated; /big writes 256 KiB in pieces.
class AllocatingHandler final : public httpserver::Handler {
 public:
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    w.header().set("Content-Type", "text/plain");
    if (r.url.path == "/big") {
      for (int i = 0; i < 64; ++i) {
        std::string piece(4096, static_cast<char>('a' + i % 26));
        auto written = co_await w.write(piece);
        if (!written) co_return;
      }
      co_return;
    }
    std::vector<std::unique_ptr<std::string>> held;
    for (std::size_t size = 1; size <= threadblocks::kLargest; size += 7)
      held.push_back(std::make_unique<std::string>(size, 'x'));
    std::size_t sum = 0;
    for (const auto& s : held) sum += s->size();
    held.clear();
    const std::string reply = "sum " + std::to_string(sum) + " kept " +
                              std::to_string(threadblocks::keptBytes()) + " allocations " +
                              std::to_string(allocationsOnThisThread());
    co_await w.write(reply);
  }
};

std::size_t expectedSum() {
  std::size_t sum = 0;
  for (std::size_t size = 1; size <= threadblocks::kLargest; size += 7) sum += size;
  return sum;
}

// "sum S kept K allocations A" → the numbers, or nothing.
struct Reply {
  std::size_t sum = 0, kept = 0, allocations = 0;
};
Reply readNumbers(const std::string& reply) {
  Reply r;
  const auto body = reply.find("\r\n\r\nsum ");
  if (body == std::string::npos) return r;
  std::sscanf(reply.c_str() + body + 4, "sum %zu kept %zu allocations %zu", &r.sum, &r.kept,
              &r.allocations);
  return r;
}

TEST(AllocatorUnderServer, ServesWithTheListsOnAndReusesTheirBlocks) {
  ASSERT_TRUE(threadblocks::enabled());
  TestServer server(std::make_shared<AllocatingHandler>(), 2);
  std::atomic<int> failures{0};
  std::atomic<int> keptSeen{0};
  auto client = [&](int id) {
    for (int i = 0; i < 20; ++i) {
      if ((id + i) % 4 == 3) {  // a peer that reads a little of a large reply and goes away
        server.leaveMidReply("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        continue;
      }
      // Two kept-alive requests on one connection: the second finds the first's blocks.
      const int s = server.connectClient();
      TestServer::sendAll(s, "GET /sizes HTTP/1.1\r\nHost: x\r\n\r\n");
      const Reply first = readNumbers(TestServer::readReply(s));
      TestServer::sendAll(s, "GET /sizes HTTP/1.1\r\nHost: x\r\n\r\n");
      const Reply second = readNumbers(TestServer::readReply(s));
      ::close(s);
      if (first.sum != expectedSum() || second.sum != expectedSum()) ++failures;
      if (second.allocations <= first.allocations) ++failures;
      if (second.kept > 0) ++keptSeen;
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 6; ++id) threads.emplace_back(client, id);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(keptSeen.load(), 0) << "the I/O threads kept no released blocks";
}

}  // namespace
}  // namespace ombrix::cpprof
