#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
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
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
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

// Shared by the accept loops of all I/O threads, so that the back-off and its log lines
// follow one sequence (5ms, 10ms, ... 1s) however many loops meet the same error.
class AcceptBackoff {
 public:
  // The delay to sleep before accepting again; logs when it starts a new step.
  std::chrono::milliseconds onError(const std::string& what) {
    std::lock_guard lock(m_);
    auto now = std::chrono::steady_clock::now();
    if (now < until_) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(until_ - now) +
             std::chrono::milliseconds(1);
    }
    delay_ = delay_.count() == 0 ? kFirstBackoff : delay_ * 2;
    if (delay_ > kMaxBackoff) delay_ = kMaxBackoff;
    until_ = now + delay_;
    active_.store(true, std::memory_order_relaxed);
    logLine("http: Accept error: " + what + "; retrying in " + durationText(delay_));
    return delay_;
  }
  void onSuccess() {
    if (!active_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(m_);
    delay_ = std::chrono::milliseconds(0);
    until_ = {};
    active_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex m_;
  std::chrono::milliseconds delay_{0};
  std::chrono::steady_clock::time_point until_{};
  std::atomic<bool> active_{false};
};

// One per I/O thread, each on its own descriptor of the one listening socket: a connection
// is served by the thread that accepted it, so no connection is handed between threads.
struct AcceptLoop {
  asio::io_context& ctx;
  asio::ip::tcp::acceptor acceptor;
  HandlerPtr handler;
  AcceptBackoff& backoff;
  const char* taskName;
  Error result;

  void start(int fd, const sockaddr_storage& addr) {
    auto protocol = addr.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    asio::error_code ec;
    asio::ip::tcp::socket socket(ctx);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    Conn::awaitRequest(std::make_unique<Conn>(std::move(socket), handler, peerText(addr)));
  }

  asio::awaitable<void> run() {
    TaskEntry task(taskName);
    int listenFd = acceptor.native_handle();
    while (true) {
      task.setState(TaskState::accepting);
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        backoff.onSuccess();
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
      std::string what = "accept " + listenerText(acceptor) + ": accept4: " + systemErrorText(e);
      if (!isTransientAcceptError(ec)) {
        result = Error{what, e};
        co_return;
      }
      task.setState(TaskState::backingOff);
      asio::steady_timer timer(ctx, backoff.onError(what));
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
};

// The CPUs this process may run on (taskset, cgroups): one I/O thread each.
constexpr int kLargeBufferThreshold = 128 * 1024;

static std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Server::Server(HandlerPtr handler, std::size_t threads)
    : handler_(std::move(handler)), threads_(threads ? threads : usableCpus()) {}

// Idle peers each hold a descriptor; allow as many as the system lets this process have.
static void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Large buffers (a long request head, a listing page) come straight from the system and go
// back to it when freed. Left to itself the allocator raises this threshold after the first
// large free, and a burst of large heads would then stay in the heap after their peers left.
static void returnLargeBuffersToSystem() {
  ::mallopt(M_MMAP_THRESHOLD, kLargeBufferThreshold);
}

Error Server::serve(int listenFd) {
  raiseOpenFileLimit();
  returnLargeBuffersToSystem();
  // A peer that goes away while a file is sent must cost one connection, not the process:
  // sendfile has no MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t i = 0; i < threads_; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // Each context opens its reactor (epoll and wake-up descriptors) on first use; do it now,
    // while descriptors are surely available, not when the first connection arrives.
    asio::ip::tcp::socket warmUp(*contexts.back());
    asio::steady_timer warmUpTimer(*contexts.back());
  }

  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error::fromErrno(errno);
  auto protocol = addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();

  AcceptBackoff backoff;
  std::vector<std::unique_ptr<AcceptLoop>> loops;
  for (std::size_t i = 0; i < threads_; ++i) {
    // The first loop uses the listener itself; the others a duplicate of it.
    int fd = i == 0 ? listenFd : ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno(errno);
    asio::error_code ec;
    asio::ip::tcp::acceptor acceptor(*contexts[i]);
    acceptor.assign(protocol, fd, ec);
    if (ec) return Error::fromCode(ec);
    loops.push_back(std::make_unique<AcceptLoop>(AcceptLoop{*contexts[i],
                                                            std::move(acceptor),
                                                            handler_,
                                                            backoff,
                                                            i == 0 ? "serving task" : "accept loop",
                                                            {}}));
  }

  // The first loop to end for good ends serving on every thread.
  std::mutex endMutex;
  Error ended;
  bool haveEnded = false;
  for (std::size_t i = 0; i < threads_; ++i) {
    AcceptLoop& loop = *loops[i];
    asio::co_spawn(*contexts[i], loop.run(), [&, &loop = loop](std::exception_ptr) {
      {
        std::lock_guard lock(endMutex);
        if (!haveEnded) ended = loop.result;
        haveEnded = true;
      }
      for (auto& c : contexts) c->stop();
    });
  }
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
  asio::error_code ec;
  loops[0]->acceptor.release(ec);  // the share service closes the listener itself
  loops.clear();                   // closes the duplicates
  std::lock_guard lock(endMutex);
  return ended;
}

}  // namespace ombrix::httpserver
