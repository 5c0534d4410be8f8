#include "conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "buffer_pool.hpp"
#include "error_log.hpp"
#include "response_writer.hpp"
#include "stack_dump.hpp"
#include "tasks.hpp"

namespace ombrix::httpserver {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kCloseDrain = 64 * 1024;
// How often a handler that waits checks whether a peer with unread bytes has left.
constexpr auto kPeerCheckInterval = std::chrono::milliseconds(250);

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn& c) : conn_(c) {}
  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    return conn_.readBody(buf);
  }

 private:
  Conn& conn_;
};

class ConnCancel final : public CancelSignal {
 public:
  explicit ConnCancel(Conn& c) : conn_(c) {}
  bool fired() const override { return conn_.peerGone(); }
  asio::awaitable<void> wait() override { return conn_.waitPeerGone(); }

 private:
  Conn& conn_;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Conn::Conn(asio::ip::tcp::socket socket, HandlerPtr handler, std::string peer)
    : socket_(std::move(socket)),
      handler_(std::move(handler)),
      task_("connection " + peer),
      remote_(std::move(peer)) {
  if (auto* o = serverObserver()) o->connectionOpened(task_.id, remote_);
  // Replies leave in whole pieces (writev, sendfile); Nagle's delay would only add latency.
  int one = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  closeNow();
  if (auto* o = serverObserver()) o->connectionClosed(task_.id);
}

namespace {

// Holds an idle connection while the reactor waits for its next request: no coroutine frame
// and no buffer stays alive between requests, only the connection object itself.
struct IdleWake {
  std::unique_ptr<Conn> conn;
  std::chrono::steady_clock::time_point since;
  void operator()(const asio::error_code& ec) {
    if (ec) return;  // the connection closes with its object
    if (auto* o = serverObserver())
      o->waited(conn->id(), "waiting for a request", since, std::chrono::steady_clock::now());
    Conn::resume(std::move(conn));
  }
};

}  // namespace

void Conn::awaitRequest(std::unique_ptr<Conn> conn) {
  Conn& c = *conn;
  c.task_.setState(TaskState::waitingForRequest);
  c.releaseIdleBuffers();
  auto since =
      serverObserver() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  c.socket_.async_wait(asio::socket_base::wait_read, IdleWake{std::move(conn), since});
}

void Conn::resume(std::unique_ptr<Conn> conn) {
  auto executor = conn->socket_.get_executor();
  asio::co_spawn(executor, serveBurst(std::move(conn)), asio::detached);
}

// Serves requests for as long as their bytes are already here, then goes idle.
asio::awaitable<void> Conn::serveBurst(std::unique_ptr<Conn> conn) {
  bool open = true;
  do {
    open = co_await conn->serveOne();
  } while (open && conn->buffered() > 0);
  if (open) awaitRequest(std::move(conn));
}

void Conn::releaseIdleBuffers() {
  // An idle connection keeps no buffers: a request allocates them again when it arrives.
  if (in_) spareInputBuffers().give(std::move(in_));
  inStart_ = inEnd_ = 0;
  if (out_.capacity() >= kOutputBuffer && out_.capacity() <= 4 * kOutputBuffer) {
    out_.clear();
    spareOutputBuffers().give(std::move(out_));
  }
  std::string().swap(out_);
}

asio::awaitable<bool> Conn::serveOne() {
  auto start = std::chrono::steady_clock::now();
  task_.setState(TaskState::readingRequest);
  Request req;
  ReadOutcome outcome = co_await readRequest(req);
  if (outcome != ReadOutcome::request) co_return false;

  const Framing& f = parser_.framing();
  lastWasPost_ = req.method == "POST";
  chunkedBody_ = f.chunked;
  bodyRemaining_ = f.chunked ? 0 : f.contentLength;
  bodyEnded_ = !f.chunked && f.contentLength == 0;
  bodyStarted_ = false;
  bodyFailed_ = false;
  inChunkData_ = false;
  continueArmed_ = f.expectContinue;
  peerGone_ = false;
  req.remoteAddr = remote_;
  ConnBody body(*this);
  ConnCancel cancel(*this);
  req.body = &body;
  req.cancel = &cancel;

  ResponseWriter w(*this, req);
  current_ = &req;
  writer_ = &w;
  task_.setState(TaskState::serving);
  if (f.expectationFailed) {
    w.header().set("Connection", "close");
    w.writeHeader(417);
    co_await w.finish();
    co_return false;
  }
  bool keep = true;
  if (req.method == "OPTIONS" && req.requestUri == "*") {
    co_await answerOptionsStar(req, w);
    keep = co_await w.finish();
  } else {
    std::string failure;
    try {
      co_await handler_->serve(w, req);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) {
      logLine("http: panic serving " + remote_ + ": " + failure + "\n" + stackDump(kMaxStackDump));
      co_await writeOut();
      co_return false;
    }
    keep = co_await w.finish();
  }
  if (auto* o = serverObserver())
    o->requestServed(task_.id, req.method, req.url.path, w.status(), w.bytesWritten(), start,
                     std::chrono::steady_clock::now());
  writer_ = nullptr;
  current_ = nullptr;
  if (!keep) {
    if (w.bodyLimitHit() || (!bodyEnded_ && !eof_)) co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Conn::answerOptionsStar(Request&, ResponseWriter& w) {
  w.header().set("Content-Length", "0");
  if (bodyEnded_) co_return;
  char scratch[1024];
  std::size_t total = 0;
  while (true) {
    auto n = co_await readBody(scratch);
    if (!n || *n == 0) break;
    total += *n;
    if (total > kOptionsBodyAllowance) {
      w.markBodyTooLarge();
      break;
    }
  }
}

asio::awaitable<Conn::ReadOutcome> Conn::readRequest(Request& req) {
  parser_.reset(lastWasPost_);
  if (!in_) {
    in_ = spareInputBuffers().take();
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kInputBuffer);
    inStart_ = inEnd_ = 0;
  }
  if (out_.capacity() < kOutputBuffer) {
    out_ = spareOutputBuffers().take();
    out_.reserve(kOutputBuffer);
  }
  // Every byte read for this request counts against the header budget, wherever the
  // buffer boundaries fall: the parser is never given a byte past it.
  std::size_t taken = 0;
  while (true) {
    auto step = RequestParser::Step::needMore;
    std::size_t offer = std::min(buffered(), kHeaderBudget - taken);
    if (offer > 0) {
      step = parser_.feed({in_.get() + inStart_, offer}, req);
      taken += parser_.consumed();
      inStart_ += parser_.consumed();
    }
    if (step == RequestParser::Step::complete) co_return ReadOutcome::request;
    Rejection rejection;
    if (step == RequestParser::Step::reject) {
      rejection = parser_.rejection();
    } else if (taken == kHeaderBudget) {
      rejection.kind = Rejection::Kind::tooLarge;
    } else {
      std::size_t n = co_await fill(kHeaderBudget - taken);
      if (n > 0) continue;
      if (taken == 0 || !eof_) co_return ReadOutcome::closeSilently;
    }
    out_.clear();
    co_await writeOut(rejectionReply(rejection));
    if (rejection.kind == Rejection::Kind::tooLarge) co_await lingeringClose();
    co_return ReadOutcome::rejected;
  }
}

asio::awaitable<std::size_t> Conn::fill(std::size_t limit) {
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

asio::awaitable<Result<std::size_t>> Conn::readBody(std::span<char> buf) {
  if (bodyFailed_) co_return std::unexpected(Error{"http: invalid request body", EIO});
  if (bodyEnded_ || buf.empty()) co_return std::size_t{0};
  if (continueArmed_) {
    continueArmed_ = false;
    if (writer_ && !writer_->wroteAnything()) {
      auto sent = co_await writeOut("HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) co_return std::unexpected(sent.error());
    }
  }
  bodyStarted_ = true;
  if (chunkedBody_) co_return co_await readChunked(buf);
  std::size_t want =
      static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), bodyRemaining_));
  if (buffered() == 0 && co_await fill() == 0) {
    bodyFailed_ = true;
    co_return std::unexpected(Error{"the connection ended inside the request body", EIO});
  }
  std::size_t n = std::min(want, buffered());
  std::memcpy(buf.data(), in_.get() + inStart_, n);
  inStart_ += n;
  bodyRemaining_ -= static_cast<int64_t>(n);
  if (bodyRemaining_ == 0) bodyEnded_ = true;
  co_return n;
}

// Makes a whole line (ending in LF) available at the front of the input buffer.
asio::awaitable<bool> Conn::readChunkSizeLine() {
  while (true) {
    std::string_view data(in_.get() + inStart_, buffered());
    if (data.find('\n') != std::string_view::npos) co_return true;
    if (data.size() >= kMaxChunkLine) co_return false;
    if (co_await fill() == 0) co_return false;
  }
}

asio::awaitable<Result<std::size_t>> Conn::readChunked(std::span<char> buf) {
  auto fail = [this](const char* why) -> Result<std::size_t> {
    bodyFailed_ = true;
    return std::unexpected(Error{why, EIO});
  };
  while (true) {
    if (inChunkData_ && bodyRemaining_ > 0) {
      if (buffered() == 0 && co_await fill() == 0)
        co_return fail("the connection ended inside the request body");
      std::size_t n = std::min({buf.size(), buffered(), static_cast<std::size_t>(bodyRemaining_)});
      std::memcpy(buf.data(), in_.get() + inStart_, n);
      inStart_ += n;
      bodyRemaining_ -= static_cast<int64_t>(n);
      co_return n;
    }
    if (!co_await readChunkSizeLine()) co_return fail("malformed chunked encoding");
    std::string_view data(in_.get() + inStart_, buffered());
    std::size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    inStart_ += nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (inChunkData_) {  // the CR LF that ends a chunk's data
      if (!line.empty()) co_return fail("malformed chunked encoding");
      inChunkData_ = false;
      continue;
    }
    if (auto semi = line.find(';'); semi != std::string_view::npos) {
      if (!validFieldValue(line.substr(semi + 1))) co_return fail("malformed chunked encoding");
      line = line.substr(0, semi);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 16) co_return fail("malformed chunked encoding");
    uint64_t size = 0;
    for (char c : line) {
      int d = hexDigit(c);
      if (d < 0) co_return fail("malformed chunked encoding");
      size = size * 16 + static_cast<uint64_t>(d);
    }
    if (size >= (uint64_t{1} << 62)) co_return fail("malformed chunked encoding");
    if (size == 0) {
      // Trailer lines up to the empty line.
      while (true) {
        if (!co_await readChunkSizeLine()) co_return fail("malformed chunked trailer");
        std::string_view d(in_.get() + inStart_, buffered());
        std::size_t end = d.find('\n');
        std::string_view t = d.substr(0, end);
        inStart_ += end + 1;
        if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
        if (t.empty()) break;
        if (!validTrailerLine(t)) co_return fail("malformed chunked trailer");
      }
      bodyEnded_ = true;
      co_return std::size_t{0};
    }
    inChunkData_ = true;
    bodyRemaining_ = static_cast<int64_t>(size);
  }
}

asio::awaitable<Conn::Drain> Conn::drainBody(int64_t limit) {
  char scratch[4096];
  int64_t total = 0;
  while (total <= limit) {
    auto n = co_await readBody(scratch);
    if (!n) co_return Drain::failed;
    if (*n == 0) co_return Drain::ended;
    total += static_cast<int64_t>(*n);
  }
  co_return Drain::tooBig;
}

asio::awaitable<void> Conn::waitPeerGone() {
  // With nothing of the peer's left unread, readiness tells at once that it has gone.
  while (!peerGone_ && bodyEnded_ && buffered() == 0) {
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

bool Conn::peerHasLeft() {
  // The peer's FIN (CLOSE_WAIT) or a reset (CLOSE) both leave the established state.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

asio::awaitable<Result<void>> Conn::writeOut(std::string_view extra, bool more) {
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

asio::awaitable<Result<int64_t>> Conn::sendFileRaw(int fd, int64_t offset, int64_t length) {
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

asio::awaitable<void> Conn::lingeringClose() {
  task_.setState(TaskState::lingering);
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerDelay);
  co_await timer.async_wait(kNoThrow);
}

void Conn::closeNow() {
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
