#pragma once
// A connection's transport: the socket, its input and output buffers, and the only code of
// the server that talks to the kernel about the connection. The parser, the request body and
// the response writer see bytes and these operations, never the socket. Two engines carry
// the operations: readiness waits on the thread's io_context (EpollTransport) and the
// thread's io_uring ring (UringTransport).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ombrix::httpserver {

inline constexpr std::size_t kInputBuffer = 4096;
inline constexpr std::size_t kOutputBuffer = 4096;
// Most bytes one sendfile call may move: other connections of the thread get their turn.
inline constexpr int64_t kSendFileChunk = 512 * 1024;
// Most bytes of a reply left waiting unsent in the kernel (TCP_NOTSENT_LOWAT, set on the
// listener, whose connections take it over). Bytes queued beyond the peer's window leave
// later, sent by the kernel while it handles the peer's acknowledgements; on loopback that is
// the client's CPU time, and a client on a core of its own then received four large files a
// third slower. A lower limit wakes the thread more often: at 256 KiB one download to an
// unpinned local client lost a quarter of its speed.
inline constexpr int kUnsentLowWater = 512 * 1024;
inline constexpr auto kLingerDelay = std::chrono::milliseconds(500);
// File bodies up to this size are read and leave with the reply's header in one write;
// larger ones go from the page cache to the socket without a copy.
inline constexpr int64_t kSmallFileBody = 16 * 1024;
// How often a handler that waits checks whether a peer with unread bytes has left.
inline constexpr auto kPeerCheckInterval = std::chrono::milliseconds(250);

// A request's input and output buffers, kept together: a connection takes them from its
// thread's spares in one step when a request arrives and gives them back in one when it
// falls idle.
struct RequestBuffers {
  char in[kInputBuffer];
  std::string out;
};

class Transport {
 public:
  // A closing connection gives its buffers to its thread for the next one.
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Buffers are held while a request is served and given back to the thread when idle.
  void takeBuffers();
  void releaseBuffers();

  // --- input ---
  std::string_view input() const { return {buffers_->in + inStart_, inEnd_ - inStart_}; }
  std::size_t buffered() const { return inEnd_ - inStart_; }
  void consume(std::size_t n) { inStart_ += n; }
  // Reads at most `limit` bytes into the input buffer; 0 on end of stream or error.
  virtual asio::awaitable<std::size_t> fill(std::size_t limit = kInputBuffer) = 0;
  bool sawEnd() const { return eof_; }

  // --- output ---
  std::string& out() { return buffers_->out; }
  // Writes the output buffer (and then `extra`) to the socket. `more`: more bytes follow soon.
  virtual asio::awaitable<Result<void>> writeOut(std::string_view extra = {},
                                                 bool more = false) = 0;
  // Sends the output buffer, then `length` bytes of fd from `offset`; fewer when the file
  // ends early. A small body may stay in the output buffer for the reply's next write.
  asio::awaitable<Result<int64_t>> sendFile(int fd, int64_t offset, int64_t length);

  // --- the peer ---
  // Completes when the peer has gone (or never, until cancelled). `nothingUnread`: no byte of
  // the peer's waits unread in front of the end of the stream.
  virtual asio::awaitable<void> waitPeerGone(bool nothingUnread) = 0;
  bool peerGone() const { return peerGone_; }
  void resetPeerWatch() { peerGone_ = false; }
  // What waits for the peer's next bytes; the wait owns it meanwhile.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // `self` hands the ownership back; `readable`: the bytes are here, rather than the peer
    // gone (or the server stopping).
    virtual void wake(std::unique_ptr<Waiter> self, bool readable) = 0;
  };
  // Wakes `waiter` when the peer's next bytes are here, or when it has gone instead; a wait
  // that never ends (the thread's loop ends first) destroys it.
  virtual void onReadable(std::unique_ptr<Waiter> waiter) = 0;
  virtual asio::any_io_executor executor() = 0;

  // Shuts the sending side, waits kLingerDelay, so that the peer reads the reply before a
  // reset can destroy it.
  virtual asio::awaitable<void> lingeringClose() = 0;

  // --- the short road (direct_reply.hpp): one operation at a time, without a coroutine ---
  // Where the result of an operation that did not finish at once goes. `abandoned`: the
  // thread's loop ends with the operation pending, and the result never comes.
  class OperationDone {
   public:
    virtual void operationDone(int result) = 0;
    virtual void abandoned() = 0;

   protected:
    ~OperationDone() = default;
  };
  // Each gives its result at once (a descriptor or a count, or minus an errno), or nothing
  // when it comes later through `done`.
  // open(2) of the NUL-terminated path, which must stay where it is until the result.
  virtual std::optional<int> startOpen(const char* path, int flags, OperationDone& done) = 0;
  // One read of up to `into.size()` bytes of the file from `offset`.
  virtual std::optional<int> startRead(int fd, std::span<char> into, int64_t offset,
                                       OperationDone& done) = 0;
  // One send of the output buffer's bytes from `from` on (send(2) flags: MSG_MORE, ...).
  virtual std::optional<int> startSend(std::size_t from, int flags, OperationDone& done) = 0;
  // Gives back the last `n` bytes taken from the input, to be read again.
  void unconsume(std::size_t n) { inStart_ -= n; }

 protected:
  // The socket must be non-blocking already (accept4 with SOCK_NONBLOCK).
  explicit Transport(int fd);
  // Sends `length` bytes of fd from `offset` without a copy; fewer when the file ends early.
  asio::awaitable<Result<int64_t>> sendFileZeroCopy(int fd, int64_t offset, int64_t length);
  // Waits until the socket has room for more bytes.
  virtual asio::awaitable<Result<void>> waitWritable() = 0;
  // Room for new input, at most `limit` bytes; moves what is unread to the front if needed.
  std::size_t makeRoom(std::size_t limit);
  char* inputEnd() { return buffers_->in + inEnd_; }
  void grew(std::size_t n) { inEnd_ += n; }
  bool peerHasLeft() const;
  // Takes what input is already here, so that closing does not reset the connection under a
  // reply still in flight.
  void drainUnread() const;

  int fd_;
  bool eof_ = false;
  bool peerGone_ = false;

 private:
  std::unique_ptr<RequestBuffers> buffers_;  // while a request is served
  std::size_t inStart_ = 0, inEnd_ = 0;
};

}  // namespace ombrix::httpserver
