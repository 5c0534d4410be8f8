#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// "ip:port" of a peer; IPv4 peers of a dual-stack socket are shown as plain IPv4.
std::string peerText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    ::inet_ntop(AF_INET, a6->sin6_addr.s6_addr + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a6->sin6_port));
  }
  ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(a6->sin6_port));
}

struct AcceptLoop {
  asio::ip::tcp::acceptor& acceptor;
  std::vector<std::unique_ptr<asio::io_context>>& contexts;
  HandlerPtr handler;
  Error result;
  std::size_t next = 0;

  // Hands an accepted socket to the next I/O thread; the connection lives there for good.
  void start(int fd, const sockaddr_storage& addr) {
    auto& ctx = *contexts[next];
    next = (next + 1) % contexts.size();
    auto protocol = addr.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    asio::post(ctx, [&ctx, fd, protocol, peer = peerText(addr), h = handler]() mutable {
      asio::error_code ec;
      asio::ip::tcp::socket socket(ctx);
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      Conn::awaitRequest(std::make_unique<Conn>(std::move(socket), std::move(h), std::move(peer)));
    });
  }

  asio::awaitable<void> run() {
    TaskEntry task("serving task");
    std::chrono::milliseconds delay{0};
    int listenFd = acceptor.native_handle();
    while (true) {
      task.setState(TaskState::accepting);
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        delay = std::chrono::milliseconds(0);
        start(fd, addr);
        continue;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
          result = Error::fromCode(ec);
          co_return;
        }
        continue;
      }
      // A peer that gave up while queued, or a signal: nothing to wait for.
      if (e == ECONNABORTED || e == EINTR) continue;
      asio::error_code ec(e, asio::system_category());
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
  for (std::size_t i = 0; i < threads_; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // Each context opens its reactor (epoll and wake-up descriptors) on first use; do it now,
    // while descriptors are surely available, not when the first connection arrives.
    asio::ip::tcp::socket warmUp(*contexts.back());
  }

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
