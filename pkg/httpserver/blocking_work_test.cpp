// Blocking work handed out by a handler: the I/O thread serves others meanwhile, failures
// come back to the handler, and the server's end waits for a job still running.
#include "blocking_work.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "handler.hpp"
#include "request.hpp"
#include "response_writer.hpp"
#include "test/support/in_child.hpp"
#include "test_server.hpp"

namespace ombrix::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// /wait hands out a job that waits for /release (10 s at most); /throw a job that fails;
// /long a job that takes 300 ms and then writes into its coroutine's memory.
class Jobs final : public Handler {
 public:
  std::promise<void> released;
  std::shared_future<void> releasedSeen = released.get_future().share();
  std::promise<void> longStarted;
  std::atomic<bool> longFinished{false};

  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    const std::string& p = r.url.path;
    if (p == "/wait") {
      bool inTime = false;
      co_await runBlocking(
          [&] { inTime = releasedSeen.wait_for(10s) == std::future_status::ready; });
      co_await w.write(inTime ? "released in time" : "timed out");
    } else if (p == "/release") {
      released.set_value();
      co_await w.write("released");
    } else if (p == "/throw") {
      std::string what;
      try {
        co_await runBlocking([] { throw std::runtime_error("the job failed"); });
      } catch (const std::exception& e) {
        what = e.what();
      }
      co_await w.write(what);
    } else if (p == "/long") {
      std::string result;
      co_await runBlocking([&] {
        longStarted.set_value();
        std::this_thread::sleep_for(300ms);
        result.assign(100, 'x');  // the coroutine's memory must still be there
        longFinished = true;
      });
      co_await w.write(result);
    }
  }
};

std::string bodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? reply : reply.substr(at + 4);
}

TEST(BlockingWork, TheIoThreadServesOthersWhileAJobRuns) {
  if (blockingWorkThreads() == 0) {
    if (testsupport::underCi()) FAIL() << "needs two CPUs: on one, jobs run in place";
    GTEST_SKIP() << "needs two CPUs: on one, jobs run in place";
  }
  auto jobs = std::make_shared<Jobs>();
  TestServer server(jobs, 1);  // one I/O thread: a job run in place would stall it
  int waiting = server.connectClient();
  TestServer::sendAll(waiting, "GET /wait HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bodyOf(server.roundTrip("GET /release HTTP/1.1\r\nHost: a\r\n\r\n")), "released");
  EXPECT_EQ(bodyOf(TestServer::readAll(waiting)), "released in time");
  ::close(waiting);
}

TEST(BlockingWork, AFailingJobFailsInTheHandler) {
  TestServer server(std::make_shared<Jobs>(), 1);
  EXPECT_EQ(bodyOf(server.roundTrip("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n")), "the job failed");
}

TEST(BlockingWork, TheServersEndWaitsForARunningJob) {
  auto jobs = std::make_shared<Jobs>();
  auto started = jobs->longStarted.get_future();
  int client = -1;
  {
    TestServer server(jobs, 1);
    client = server.connectClient();
    TestServer::sendAll(client, "GET /long HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  }  // the server ends while the job sleeps
  EXPECT_TRUE(jobs->longFinished);
  ::close(client);
}

TEST(BlockingWork, OutsideAnIoThreadTheJobRunsInPlace) {
  asio::io_context ctx;
  std::thread::id ranOn;
  asio::co_spawn(ctx, runBlocking([&] { ranOn = std::this_thread::get_id(); }), asio::detached);
  ctx.run();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace ombrix::httpserver
