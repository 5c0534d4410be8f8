#pragma once
// A connection's transport: the socket, its input and output buffers, and the only code of
// the server that talks to the kernel about the connection. The parser, the request body and
// the response writer see bytes and these operations, never the socket.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ombrix::httpserver {

inline constexpr std::size_t kInputBuffer = 4096;
inline constexpr std::size_t kOutputBuffer = 4096;
// Most bytes one sendfile call may move: other connections of the thread get their turn.
inline constexpr int64_t kSendFileChunk = 512 * 1024;
inline constexpr auto kLingerDelay = std::chrono::milliseconds(500);

class Transport {
 public:
  // The socket must be non-blocking already (accept4 with SOCK_NONBLOCK).
  explicit Transport(asio::ip::tcp::socket socket);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Buffers are held while a request is served and given back to the thread when idle.
  void takeBuffers();
  void releaseBuffers();

  // --- input ---
  std::string_view input() const { return {in_.get() + inStart_, inEnd_ - inStart_}; }
  std::size_t buffered() const { return inEnd_ - inStart_; }
  void consume(std::size_t n) { inStart_ += n; }
  // Reads at most `limit` bytes into the input buffer; 0 on end of stream or error.
  asio::awaitable<std::size_t> fill(std::size_t limit = kInputBuffer);
  bool sawEnd() const { return eof_; }

  // --- output ---
  std::string& out() { return out_; }
  // Writes the output buffer (and then `extra`) to the socket. `more`: more bytes follow soon.
  asio::awaitable<Result<void>> writeOut(std::string_view extra = {}, bool more = false);
  // Sends `length` bytes of fd from `offset`; fewer when the file ends early.
  asio::awaitable<Result<int64_t>> sendFile(int fd, int64_t offset, int64_t length);

  // --- the peer ---
  // Completes when the peer has gone (or never, until cancelled). `nothingUnread`: no byte of
  // the peer's waits unread in front of the end of the stream.
  asio::awaitable<void> waitPeerGone(bool nothingUnread);
  bool peerGone() const { return peerGone_; }
  void resetPeerWatch() { peerGone_ = false; }
  // Calls `wake(error_code)` when the socket becomes readable.
  template <class Wake>
  void onReadable(Wake&& wake) {
    socket_.async_wait(asio::socket_base::wait_read, std::forward<Wake>(wake));
  }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Shuts the sending side, waits kLingerDelay, so that the peer reads the reply before a
  // reset can destroy it.
  asio::awaitable<void> lingeringClose();

 private:
  bool peerHasLeft();
  void closeNow();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<char[]> in_;  // kInputBuffer bytes while a request is served
  std::size_t inStart_ = 0, inEnd_ = 0;
  std::string out_;
  bool eof_ = false;
  bool peerGone_ = false;
};

}  // namespace ombrix::httpserver
