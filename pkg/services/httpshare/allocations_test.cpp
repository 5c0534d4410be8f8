// Allocations per request on the share's front end, counted on the I/O thread that serves
// them (the share's chain behind the router, as the service assembles it). The epoll twin of
// this binary counts on the other engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "httpshare.hpp"
#include "pkg/cpprof/heap_sampler.hpp"
#include "pkg/fileserver/file_server.hpp"
#include "pkg/httpserver/test_server.hpp"
#include "test/support/base64.hpp"

namespace ombrix::httpshare {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Notes, as each request reaches it, how many allocations its thread has made so far. Not a
// coroutine: it hands on the next handler's awaitable and allocates nothing itself.
class AllocationMark final : public httpserver::Handler {
 public:
  explicit AllocationMark(httpserver::HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    mark_.store(cpprof::allocationsOnThisThread(), std::memory_order_relaxed);
    return next_->serve(w, r);
  }
  // The short road's requests reach the chain here, and only here.
  bool offerDirect(const Request& r, httpserver::DirectReply& reply) override {
    mark_.store(cpprof::allocationsOnThisThread(), std::memory_order_relaxed);
    return next_->offerDirect(r, reply);
  }
  std::uint64_t mark() const { return mark_.load(std::memory_order_relaxed); }

 private:
  httpserver::HandlerPtr next_;
  std::atomic<std::uint64_t> mark_{0};
};

// The common requests take the short road: the connection parses the head into its
// thread's spare request, the chain's offer fills a reply on the stack, and the ring's
// operations and the idle wait live in the transport. None of them allocates, on either
// engine; a long-road request (a listing, a diagnostics route) may.
struct Load {
  const char* name;
  std::string request;  // without the Authorization field
  bool credentials;
};

class Allocations : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("ombrix-allocations-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "small.txt") << std::string(1024, 'x');
    std::ofstream(root_ / "big.bin") << std::string(64 * 1024, 'y');
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Allocations over kRequests keep-alive requests after a warm-up, in the best of a few rounds.
  std::uint64_t allocationsOf(const Load& load) {
    auto share = NewHttpShare({0}, root_.string());
    EXPECT_TRUE(share);
    if (!share) return 0;
    (*share)->SetAuthEnable(load.credentials);
    auto mux = std::make_shared<httpserver::ServeMux>();
    mux->handle("/", DisableCachingAndSniffing(
                         (*share)->handlerAuth(fileserver::FileServer(root_.string()))));
    auto mark = std::make_shared<AllocationMark>(mux);
    httpserver::testing::TestServer server(mark, 1);
    std::string request = load.request;
    if (load.credentials) {
      std::string pair = (*share)->Username() + ":" + (*share)->Password();
      request.insert(request.size() - 2,
                     "Authorization: Basic " + testsupport::base64(pair) + "\r\n");
    }
    int s = server.connectClient();
    auto exchange = [&](int times) {
      for (int i = 0; i < times; ++i) {
        httpserver::testing::TestServer::sendAll(s, request);
        std::string reply =
            httpserver::testing::TestServer::readReply(s, request.starts_with("HEAD "));
        if (!reply.starts_with("HTTP/1.1 20")) ADD_FAILURE() << reply;
      }
    };
    exchange(kWarmUp);
    // A busy machine can only add allocations (a reply that has to wait for room, a frame
    // that misses the recycled ones): the least of a few rounds is the path's own count.
    std::uint64_t least = ~std::uint64_t{0};
    for (int round = 0; round < kRounds; ++round) {
      std::uint64_t before = mark->mark();
      exchange(kRequests);
      least = std::min(least, mark->mark() - before);
    }
    ::close(s);
    return least;
  }

  static constexpr int kWarmUp = 50;
  static constexpr int kRequests = 200;
  static constexpr int kRounds = 5;
  std::filesystem::path root_;
};

TEST_F(Allocations, TheCommonRequestsAllocateNothing) {
  const Load loads[] = {
      {"small", "GET /small.txt HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"head", "HEAD /small.txt HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"range", "GET /big.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=1000-1999\r\n\r\n", false},
      {"credentials", "GET /small.txt HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"long host", "GET /small.txt HTTP/1.1\r\nHost: fileserver.example.lan:9090\r\n\r\n", false},
  };
  for (const Load& load : loads) {
    std::uint64_t counted = allocationsOf(load);
    std::printf("%s: %llu allocations in %d requests\n", load.name,
                static_cast<unsigned long long>(counted), kRequests);
    EXPECT_EQ(counted, 0u) << load.name;
  }
}

}  // namespace
}  // namespace ombrix::httpshare
