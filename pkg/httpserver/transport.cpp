#include "transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "buffer_pool.hpp"

namespace ombrix::httpserver {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kCloseDrain = 64 * 1024;
// How often a handler that waits checks whether a peer with unread bytes has left.
constexpr auto kPeerCheckInterval = std::chrono::milliseconds(250);

}  // namespace

Transport::Transport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Replies leave in whole pieces (writev, sendfile); Nagle's delay would only add latency.
  int one = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Transport::~Transport() {
  closeNow();
}

void Transport::takeBuffers() {
  if (!in_) {
    in_ = spareInputBuffers().take();
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kInputBuffer);
    inStart_ = inEnd_ = 0;
  }
  if (out_.capacity() < kOutputBuffer) {
    out_ = spareOutputBuffers().take();
    out_.reserve(kOutputBuffer);
  }
}

void Transport::releaseBuffers() {
  // An idle connection keeps no buffers: a request takes them again when it arrives.
  if (in_) spareInputBuffers().give(std::move(in_));
  inStart_ = inEnd_ = 0;
  if (out_.capacity() >= kOutputBuffer && out_.capacity() <= 4 * kOutputBuffer) {
    out_.clear();
    spareOutputBuffers().give(std::move(out_));
  }
  std::string().swap(out_);
}

asio::awaitable<std::size_t> Transport::fill(std::size_t limit) {
  if (inStart_ == inEnd_) {
    inStart_ = inEnd_ = 0;
  } else if (inEnd_ == kInputBuffer && inStart_ > 0) {
    std::memmove(in_.get(), in_.get() + inStart_, buffered());
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  std::size_t room = std::min(kInputBuffer - inEnd_, limit);
  while (true) {
    ssize_t n = ::recv(socket_.native_handle(), in_.get() + inEnd_, room, MSG_DONTWAIT);
    if (n > 0) {
      inEnd_ += static_cast<std::size_t>(n);
      co_return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      eof_ = true;
      co_return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (ec) co_return 0;
  }
}

asio::awaitable<Result<void>> Transport::writeOut(std::string_view extra, bool more) {
  iovec iov[2];
  std::size_t count = 0;
  std::size_t first = out_.size();
  if (first) iov[count++] = {out_.data(), first};
  if (!extra.empty()) iov[count++] = {const_cast<char*>(extra.data()), extra.size()};
  std::size_t total = first + extra.size();
  std::size_t sent = 0;
  int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (sent < total) {
    // Skip what has gone out already.
    iovec cur[2];
    std::size_t n = 0, skip = sent;
    for (std::size_t i = 0; i < count; ++i) {
      if (skip >= iov[i].iov_len) {
        skip -= iov[i].iov_len;
        continue;
      }
      cur[n++] = {static_cast<char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = n;
    ssize_t w = ::sendmsg(socket_.native_handle(), &msg, flags | MSG_DONTWAIT);
    if (w >= 0) {
      sent += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out_.clear();
      co_return std::unexpected(Error::fromErrno(errno));
    }
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kNoThrow);
    if (ec) {
      out_.clear();
      co_return std::unexpected(Error::fromCode(ec));
    }
  }
  out_.clear();
  co_return Result<void>{};
}

asio::awaitable<Result<int64_t>> Transport::sendFile(int fd, int64_t offset, int64_t length) {
  off_t off = offset;
  int64_t sent = 0;
  while (sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(length - sent, kSendFileChunk));
    ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, want);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) break;  // the file ended early
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::fromErrno(errno));
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kNoThrow);
    if (ec) co_return std::unexpected(Error::fromCode(ec));
  }
  co_return sent;
}

asio::awaitable<void> Transport::waitPeerGone(bool nothingUnread) {
  // With nothing of the peer's left unread, readiness tells at once that it has gone.
  while (!peerGone_ && nothingUnread) {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    char c;
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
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

bool Transport::peerHasLeft() {
  // The peer's FIN (CLOSE_WAIT) or a reset (CLOSE) both leave the established state.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

asio::awaitable<void> Transport::lingeringClose() {
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerDelay);
  co_await timer.async_wait(kNoThrow);
}

void Transport::closeNow() {
  // Unread input makes the kernel reset the connection, which can destroy a reply still in
  // flight; take what is already here first.
  char scratch[4096];
  std::size_t drained = 0;
  while (drained < kCloseDrain) {
    ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  asio::error_code ec;
  socket_.close(ec);
}

}  // namespace ombrix::httpserver
