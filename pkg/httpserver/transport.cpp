#include "transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cstring>

#include "buffer_pool.hpp"
#include "file_io.hpp"
#include "string_room.hpp"

namespace ombrix::httpserver {
namespace {

constexpr std::size_t kCloseDrain = 64 * 1024;

SparePool<std::unique_ptr<RequestBuffers>>& spareRequestBuffers() {
  thread_local SparePool<std::unique_ptr<RequestBuffers>> pool;
  return pool;
}

}  // namespace

Transport::Transport(int fd) : fd_(fd) {}

Transport::~Transport() {
  releaseBuffers();
}

void Transport::takeBuffers() {
  if (buffers_) return;
  buffers_ = spareRequestBuffers().take();
  if (!buffers_) buffers_ = std::make_unique_for_overwrite<RequestBuffers>();
  if (buffers_->out.capacity() < kOutputBuffer) buffers_->out.reserve(kOutputBuffer);
  inStart_ = inEnd_ = 0;
}

void Transport::releaseBuffers() {
  // An idle connection keeps no buffers: a request takes them again when it arrives.
  inStart_ = inEnd_ = 0;
  if (!buffers_) return;
  std::string& out = buffers_->out;
  out.clear();
  // An output buffer that grew for a large reply goes back to the system.
  if (out.capacity() > 4 * kOutputBuffer) std::string().swap(out);
  spareRequestBuffers().give(std::move(buffers_));
}

std::size_t Transport::makeRoom(std::size_t limit) {
  if (inStart_ == inEnd_) {
    inStart_ = inEnd_ = 0;
  } else if (inEnd_ == kInputBuffer && inStart_ > 0) {
    std::memmove(buffers_->in, buffers_->in + inStart_, buffered());
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  return std::min(kInputBuffer - inEnd_, limit);
}

asio::awaitable<Result<int64_t>> Transport::sendFile(int fd, int64_t offset, int64_t length) {
  if (length <= kSmallFileBody) {
    const std::size_t before = out().size();
    const auto room = static_cast<std::size_t>(length);
    // Room for the body, filled by the read below: exactly the bytes asked for.
    char* body = appendRoom(out(), room);
    // One read brings a small file's bytes; only a short or interrupted one goes on in a loop.
    int64_t got = co_await readFileOnce(fd, offset, {body, room});
    if (got > 0 && got < length) {
      const auto done = static_cast<std::size_t>(got);
      int64_t rest = co_await readFileAsync(fd, offset + got, {body + done, room - done});
      got = rest < 0 ? rest : got + rest;
    } else if (got == -EINTR || got == -EAGAIN) {
      got = co_await readFileAsync(fd, offset, {body, room});
    }
    out().resize(before + static_cast<std::size_t>(std::max<int64_t>(got, 0)));
    if (got < 0) co_return std::unexpected(Error::fromErrno(static_cast<int>(-got)));
    // The reply's end (or the next part of a multipart body) joins these bytes.
    if (out().size() >= kOutputBuffer) {
      auto sent = co_await writeOut();
      if (!sent) co_return std::unexpected(sent.error());
    }
    co_return got;
  }
  if (!out().empty()) {
    auto sent = co_await writeOut({}, true);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return co_await sendFileZeroCopy(fd, offset, length);
}

asio::awaitable<Result<int64_t>> Transport::sendFileZeroCopy(int fd, int64_t offset,
                                                             int64_t length) {
  off_t off = offset;
  int64_t sent = 0;
  while (sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(length - sent, kSendFileChunk));
    ssize_t n = ::sendfile(fd_, fd, &off, want);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) break;  // the file ended early
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::fromErrno(errno));
    auto room = co_await waitWritable();
    if (!room) co_return std::unexpected(room.error());
  }
  co_return sent;
}

bool Transport::peerHasLeft() const {
  // The peer's FIN (CLOSE_WAIT) or a reset (CLOSE) both leave the established state.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

void Transport::drainUnread() const {
  char scratch[4096];
  std::size_t drained = 0;
  while (drained < kCloseDrain) {
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace ombrix::httpserver
