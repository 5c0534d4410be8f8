#include "server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "conn.hpp"
#include "error_log.hpp"
#include "tasks_internal.hpp"

namespace ombrix::httpserver {
namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

bool isTransientAcceptError(const asio::error_code& ec) {
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::string durationText(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1) && d.count() % 1000 == 0)
    return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// System error texts as the log shows them: "too many open files".
std::string errorText(const asio::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string listenerText(const asio::ip::tcp::acceptor& a) {
  asio::error_code ec;
  auto ep = a.local_endpoint(ec);
  if (ec) return "tcp";
  std::string host =
      ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return "tcp " + host + ":" + std::to_string(ep.port());
}

}  // namespace

struct AcceptLoop {
  asio::ip::tcp::acceptor& acceptor;
  std::vector<std::unique_ptr<asio::io_context>>& contexts;
  HandlerPtr handler;
  Error result;

  asio::awaitable<void> run() {
    TaskEntry task("serving task");
    std::chrono::milliseconds delay{0};
    std::size_t next = 0;
    while (true) {
      task.setState(TaskState::accepting);
      auto& ctx = *contexts[next];
      next = (next + 1) % contexts.size();
      auto [ec, socket] =
          co_await acceptor.async_accept(ctx, asio::experimental::as_tuple(asio::use_awaitable));
      if (!ec) {
        delay = std::chrono::milliseconds(0);
        auto conn = std::make_unique<Conn>(std::move(socket), handler);
        asio::post(ctx, [c = std::move(conn)]() mutable { Conn::awaitRequest(std::move(c)); });
        continue;
      }
      if (!isTransientAcceptError(ec)) {
        result =
            Error{"accept " + listenerText(acceptor) + ": accept4: " + errorText(ec), ec.value()};
        co_return;
      }
      delay = delay.count() == 0 ? kFirstBackoff : delay * 2;
      if (delay > kMaxBackoff) delay = kMaxBackoff;
      logLine("http: Accept error: accept " + listenerText(acceptor) +
              ": accept4: " + errorText(ec) + "; retrying in " + durationText(delay));
      task.setState(TaskState::backingOff);
      asio::steady_timer timer(acceptor.get_executor(), delay);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
};

Server::Server(HandlerPtr handler, std::size_t threads)
    : handler_(std::move(handler)),
      threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

// Idle peers each hold a descriptor; allow as many as the system lets this process have.
static void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Error Server::serve(int listenFd) {
  raiseOpenFileLimit();
  // A peer that goes away while a file is sent must cost one connection, not the process:
  // sendfile has no MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t i = 0; i < threads_; ++i)
    contexts.push_back(std::make_unique<asio::io_context>(1));

  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error::fromErrno(errno);
  auto protocol = addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::error_code ec;
  asio::ip::tcp::acceptor acceptor(*contexts[0]);
  acceptor.assign(protocol, listenFd, ec);
  if (ec) return Error::fromCode(ec);

  AcceptLoop loop{acceptor, contexts, handler_, {}};
  asio::co_spawn(*contexts[0], loop.run(), [&](std::exception_ptr) {
    for (auto& c : contexts) c->stop();
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < threads_; ++i) {
    threads.emplace_back([&ctx = *contexts[i]] {
      auto guard = asio::make_work_guard(ctx);
      ctx.run();
    });
  }
  {
    auto guard = asio::make_work_guard(*contexts[0]);
    contexts[0]->run();
  }
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
  acceptor.release(ec);  // the share service closes the listener itself
  return loop.result;
}

}  // namespace ombrix::httpserver
