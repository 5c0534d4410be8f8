#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "accept_backoff.hpp"
#include "blocking_work.hpp"
#include "conn.hpp"
#include "epoll_transport.hpp"
#include "error_log.hpp"
#include "io_threads.hpp"
#include "pkg/threadblocks/memory_return.hpp"
#include "tasks_internal.hpp"
#include "uring_acceptor.hpp"
#include "uring_loop.hpp"

namespace ombrix::httpserver {
namespace {

// OMBRIX_IO=epoll keeps every thread on readiness waits; otherwise a thread takes an
// io_uring ring when the kernel gives one.
bool ringWanted() {
  const char* choice = std::getenv("OMBRIX_IO");
  return !choice || std::string_view(choice) != "epoll";
}

}  // namespace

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
    auto transport = std::make_unique<EpollTransport>(std::move(socket));
    Conn::awaitRequest(std::make_unique<Conn>(std::move(transport), *handler, peerText(addr)));
  }

  asio::awaitable<void> run() {
    TaskEntry task(taskName);
    auto startOne = [this](int fd, const sockaddr_storage& addr) { start(fd, addr); };
    while (true) {
      task.setState(TaskState::accepting);
      AcceptRun run = acceptWaiting(acceptor.native_handle(), backoff, task, startOne);
      if (run.end == AcceptRun::End::failed) {
        result = std::move(run.error);
        co_return;
      }
      if (run.end == AcceptRun::End::backingOff) {
        asio::steady_timer timer(ctx, run.delay);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                               asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        result = Error::fromCode(ec);
        co_return;
      }
    }
  }
};

Server::Server(HandlerPtr handler, std::size_t threads)
    : handler_(std::move(handler)), threads_(threads) {}

// Idle peers each hold a descriptor; allow as many as the system lets this process have.
static void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

namespace {

// One I/O thread: its io_context and, when it has one, its ring. stop() may come from any
// thread, also before the thread has set up its engine.
class IoThread {
 public:
  // Made by the thread itself for the engine it sets up. A ring thread's io_context is used
  // by that thread alone (a stop reaches it through the ring's wake-up, finished blocking
  // work through the ring), so it takes no locks: a loop turn locked it three times. An epoll
  // thread's takes posts from blocking-work threads and stops from other threads.
  asio::io_context& makeContext(bool forRing) {
    std::lock_guard lock(m_);
    ctx_.emplace(forRing ? ASIO_CONCURRENCY_HINT_UNSAFE : 1);
    forRing_ = forRing;
    if (stopped_ && !forRing) ctx_->stop();
    return *ctx_;
  }
  asio::io_context& context() { return *ctx_; }
  void attach(UringLoop* loop) {
    std::lock_guard lock(m_);
    loop_ = loop;
    if (stopped_) loop->stop();
  }
  void detach() {
    std::lock_guard lock(m_);
    loop_ = nullptr;
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    if (loop_)
      loop_->stop();
    else if (ctx_ && !forRing_)
      ctx_->stop();
  }

 private:
  std::mutex m_;
  std::optional<asio::io_context> ctx_;
  bool forRing_ = false;
  UringLoop* loop_ = nullptr;
  bool stopped_ = false;
};

using EndServing = std::function<void(Error)>;

void serveOnRing(IoThread& thread, UringLoop& ring, int fd, int watchFd, HandlerPtr handler,
                 AcceptBackoff& backoff, const char* name, const EndServing& end) {
  UringAcceptor acceptor(ring, fd, watchFd, std::move(handler), backoff, name, end);
  thread.attach(&ring);
  acceptor.start();
  ring.run();
  thread.detach();
}

void serveOnEpoll(IoThread& thread, int fd, const sockaddr_storage& addr, HandlerPtr handler,
                  AcceptBackoff& backoff, const char* name, const EndServing& end) {
  asio::io_context& ctx = thread.context();
  auto protocol = addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::error_code ec;
  asio::ip::tcp::acceptor acceptor(ctx);
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    end(Error::fromCode(ec));
    return;
  }
  HandedOutWork handedOut;
  CountHandOutsOfThisThread counted(handedOut);
  AcceptLoop loop{ctx, std::move(acceptor), std::move(handler), backoff, name, {}};
  asio::co_spawn(ctx, loop.run(), [&](std::exception_ptr) { end(loop.result); });
  {
    auto guard = asio::make_work_guard(ctx);
    ctx.run();
  }
  // Jobs still on blocking-work threads post to the io_context when they end: it must be
  // there for them.
  handedOut.waitForAll();
  loop.acceptor.release(ec);  // the descriptors are closed by the server
}

// The reactor (epoll and wake-up descriptors) opens on first use; open it before serving,
// so that a thread that cannot have one is known at once, not when a connection arrives.
Result<void> openReactor(asio::io_context& ctx) {
  try {
    asio::ip::tcp::socket warmUp(ctx);
    asio::steady_timer warmUpTimer(ctx);
  } catch (const std::system_error& e) {
    return std::unexpected(Error::fromCode(e.code()));
  }
  return {};
}

// A thread's engine: its ring, or (null) the io_context's reactor when the ring is not
// wanted or the kernel refuses it.
Result<std::unique_ptr<UringLoop>> setUpEngine(IoThread& thread, bool rings) {
  if (rings) {
    auto ring = UringLoop::create(thread.makeContext(true));
    if (ring) return std::move(*ring);
  }
  if (auto opened = openReactor(thread.makeContext(false)); !opened)
    return std::unexpected(opened.error());
  return nullptr;
}

std::string errorText(const Error& e) {
  return e.errnum ? systemErrorText(e.errnum) : e.text;
}

}  // namespace

Error Server::serve(int listenFd) {
  loadLocalTimeZone();  // while descriptors are free, for every later log line
  raiseOpenFileLimit();
  threadblocks::startReturningMemory();
  // A peer that goes away while a file is sent must cost one connection, not the process:
  // sendfile has no MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);

  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error::fromErrno(errno);
  // Replies leave in whole pieces; Nagle's delay would only add latency. Accepted sockets
  // inherit both options from the listener, which saves system calls per connection.
  int one = 1;
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof kUnsentLowWater);
  // A connection is handed over when its first bytes arrive, not when its handshake ends:
  // the request comes with the wake-up that accepts it, one loop turn and one wake-up of
  // this process per connection instead of two. A client that connects and stays silent is
  // handed over a second later, when the kernel stops waiting for its bytes.
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
  // A kernel that refuses rings (too old, disabled, filtered) leaves every thread on epoll,
  // silently: serving is the same either way.
  std::vector<std::unique_ptr<IoThread>> io;
  io.push_back(std::make_unique<IoThread>());
  auto first = setUpEngine(*io[0], ringWanted());
  if (!first) {
    logLine("http: cannot serve: " + errorText(first.error()));
    return first.error();
  }
  std::unique_ptr<UringLoop> firstRing = std::move(*first);
  const bool rings = firstRing != nullptr;
  std::size_t count = threads_ ? threads_ : defaultIoThreads();
  count = threadsWithinDescriptors(count, descriptorRoom());

  // The first thread uses the listener itself; the others a duplicate of it.
  std::vector<int> fds{listenFd};
  while (fds.size() < count) {
    int fd = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // fewer threads serve
    fds.push_back(fd);
  }
  count = fds.size();
  while (io.size() < count) io.push_back(std::make_unique<IoThread>());

  // The first loop to end for good ends serving on every thread.
  std::mutex endMutex;
  Error ended;
  bool haveEnded = false;
  EndServing end = [&](Error e) {
    {
      std::lock_guard lock(endMutex);
      if (!haveEnded) ended = std::move(e);
      haveEnded = true;
    }
    for (auto& t : io) t->stop();
  };
  AcceptBackoff backoff;
  // The ring threads take turns at new connections (see uring_acceptor.hpp).
  std::optional<ListenerWatch> watch;
  if (rings) watch.emplace(listenFd);
  auto serveThread = [&](std::size_t i, std::unique_ptr<UringLoop> ring) {
    const char* name = i == 0 ? "serving task" : "accept loop";
    if (ring)
      serveOnRing(*io[i], *ring, fds[i], watch ? watch->fd() : -1, handler_, backoff, name, end);
    else
      serveOnEpoll(*io[i], fds[i], addr, handler_, backoff, name, end);
  };

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) {
    auto run = [&, i] {
      // A thread that cannot set up its engine (no descriptor or memory to spare) stays out;
      // the others serve without it.
      auto engine = setUpEngine(*io[i], rings);
      if (!engine) {
        logLine("http: an I/O thread does not serve: " + errorText(engine.error()));
        return;
      }
      serveThread(i, std::move(*engine));
    };
    try {
      threads.emplace_back(run);
    } catch (const std::system_error& e) {
      logLine("http: an I/O thread does not serve: " + errorText(Error::fromCode(e.code())));
      break;  // the threads started serve without the rest
    }
  }
  serveThread(0, std::move(firstRing));
  for (auto& t : io) t->stop();
  for (auto& t : threads) t.join();
  for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
  std::lock_guard lock(endMutex);
  return ended;
}

}  // namespace ombrix::httpserver
