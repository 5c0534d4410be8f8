#include "epoll_transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "send_progress.hpp"

namespace ombrix::httpserver {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Reports that a full socket has room again; the send is then tried anew (-EAGAIN). A wait
// the io_context destroys unrun, as it ends, lets go of what waited.
class WritableAgain {
 public:
  explicit WritableAgain(Transport::OperationDone& done) : done_(&done) {}
  WritableAgain(WritableAgain&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
  WritableAgain& operator=(WritableAgain&&) = delete;
  ~WritableAgain() {
    if (done_) done_->abandoned();
  }
  void operator()(const asio::error_code& ec) {
    std::exchange(done_, nullptr)->operationDone(ec ? -ECONNABORTED : -EAGAIN);
  }

 private:
  Transport::OperationDone* done_;
};

}  // namespace

EpollTransport::EpollTransport(asio::ip::tcp::socket socket)
    : Transport(socket.native_handle()), socket_(std::move(socket)) {}

EpollTransport::~EpollTransport() {
  drainUnread();
  asio::error_code ec;
  socket_.close(ec);
}

asio::awaitable<std::size_t> EpollTransport::fill(std::size_t limit) {
  std::size_t room = makeRoom(limit);
  // Through the reactor, so that it learns when the socket is drained.
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(inputEnd(), room), kNoThrow);
  if (n > 0) {
    grew(n);
    co_return n;
  }
  if (ec == asio::error::eof || !ec) eof_ = true;
  co_return 0;
}

asio::awaitable<Result<void>> EpollTransport::writeOut(std::string_view extra, bool more) {
  SendProgress progress(out(), extra);
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (!progress.done()) {
    msghdr msg = progress.message();
    ssize_t w = ::sendmsg(fd_, &msg, flags);
    if (w >= 0) {
      progress.advance(static_cast<std::size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out().clear();
      co_return std::unexpected(Error::fromErrno(errno));
    }
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kNoThrow);
    if (ec) {
      out().clear();
      co_return std::unexpected(Error::fromCode(ec));
    }
  }
  out().clear();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> EpollTransport::waitWritable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kNoThrow);
  if (ec) co_return std::unexpected(Error::fromCode(ec));
  co_return Result<void>{};
}

asio::awaitable<void> EpollTransport::waitPeerGone(bool nothingUnread) {
  // With nothing of the peer's left unread, readiness tells at once that it has gone.
  while (!peerGone_ && nothingUnread) {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) break;  // the next request is arriving: the peer is still there
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    peerGone_ = true;
  }
  // Bytes left unread (a pipelined request, a body the handler ignores) stand in front of
  // the end of the stream, and the socket stays readable: ask the kernel for the state of
  // the connection now and then instead.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!peerGone_) {
    timer.expires_after(kPeerCheckInterval);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    peerGone_ = peerHasLeft();
  }
}

void EpollTransport::onReadable(std::unique_ptr<Waiter> waiter) {
  // The end of the stream or an error wakes the connection to close.
  socket_.async_receive(
      asio::buffer(early_),
      [this, waiter = std::move(waiter)](const asio::error_code& ec, std::size_t n) mutable {
        // The bytes go where the request's head is parsed from: a head that came whole is
        // parsed without a wait.
        if (!ec && n > 0) {
          takeBuffers();
          std::memcpy(inputEnd(), early_, n);
          grew(n);
          // A head longer than the room comes whole with one more receive, at once.
          if (n == kEarlyBytes) takeWaiting();
        }
        Waiter* w = waiter.get();
        w->wake(std::move(waiter), !ec && n > 0);
      });
}

std::optional<int> EpollTransport::startOpen(const char* path, int flags, OperationDone&) {
  int fd = ::open(path, flags);
  return fd >= 0 ? fd : -errno;
}

std::optional<int> EpollTransport::startRead(int fd, std::span<char> into, int64_t offset,
                                             OperationDone&) {
  ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
  return n >= 0 ? static_cast<int>(n) : -errno;
}

std::optional<int> EpollTransport::startSend(std::size_t from, int flags, OperationDone& done) {
  std::string& bytes = out();
  ssize_t n =
      ::send(fd_, bytes.data() + from, bytes.size() - from, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
  socket_.async_wait(asio::socket_base::wait_write, WritableAgain(done));
  return std::nullopt;
}

void EpollTransport::takeWaiting() {
  std::size_t room = makeRoom(kInputBuffer);
  ssize_t got = ::recv(fd_, inputEnd(), room, MSG_DONTWAIT);
  if (got > 0) grew(static_cast<std::size_t>(got));
}

asio::awaitable<void> EpollTransport::lingeringClose() {
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerDelay);
  co_await timer.async_wait(kNoThrow);
}

}  // namespace ombrix::httpserver
