#include "request.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "uring_loop.hpp"

namespace ombrix::httpserver {

namespace {

// What a reused request keeps of a text's room: a usual head's, not a hostile one's.
constexpr std::size_t kKeptRoom = 4096;

void empty(std::string& text) {
  if (text.capacity() > kKeptRoom)
    std::string().swap(text);
  else
    text.clear();
}

}  // namespace

void Request::reset() {
  for (std::string* text : {&method, &requestUri, &url.path, &url.rawPath, &url.rawQuery, &host,
                            &remoteAddr, &authorization})
    empty(*text);
  url.forceQuery = false;
  protoMajor = 1;
  protoMinor = 1;
  // The records are emptied in place; only a long head's room is taken out and let go.
  if (std::as_const(header).records().capacity() > kKeptRoom)
    header.releaseStorage();
  else
    header.clear();
  contentLength = 0;
  body = nullptr;
  cancel = nullptr;
}

asio::awaitable<Result<std::size_t>> Request::readBody(std::span<char> buf) {
  if (!body) co_return std::size_t{0};
  co_return co_await body->read(buf);
}

namespace {

// Sleeps on the calling thread's engine: a ring thread has no reactor, its ring keeps time.
// True when the whole time passed.
asio::awaitable<bool> sleepOnThisThread(std::chrono::nanoseconds d) {
  if (UringLoop* ring = UringLoop::current()) {
    bool slept = co_await ring->sleep(d);
    co_return slept;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

asio::awaitable<bool> Request::sleepUnlessCancelled(std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  if (!cancel) {
    bool slept = co_await sleepOnThisThread(d);
    co_return slept;
  }
  if (cancel->fired()) co_return false;
  auto winner = co_await (sleepOnThisThread(d) || cancel->wait());
  co_return winner.index() == 0 && !cancel->fired();
}

asio::awaitable<void> yieldToOtherConnections() {
  // A ring thread's io_context runs what is posted to it in the same turn, before the ring
  // is asked for completions again: only the engine's own timer waits for a turn there.
  co_await sleepOnThisThread(std::chrono::nanoseconds(0));
}

}  // namespace ombrix::httpserver
