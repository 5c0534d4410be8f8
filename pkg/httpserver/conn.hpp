#pragma once
// One TCP connection's life: read a request, serve it, finish the reply, repeat.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "handler.hpp"
#include "request.hpp"
#include "request_parser.hpp"
#include "tasks_internal.hpp"

namespace ombrix::httpserver {

inline constexpr std::size_t kInputBuffer = 4096;
inline constexpr std::size_t kOutputBuffer = 4096;
inline constexpr int64_t kBodyDrainAllowance = 256 * 1024;
inline constexpr std::size_t kOptionsBodyAllowance = 4096;
// Most bytes one sendfile call may move: other connections of the thread get their turn.
inline constexpr int64_t kSendFileChunk = 512 * 1024;
inline constexpr auto kLingerDelay = std::chrono::milliseconds(500);

class ResponseWriter;

class Conn {
 public:
  // The socket must be non-blocking already (accept4 with SOCK_NONBLOCK).
  Conn(asio::ip::tcp::socket socket, HandlerPtr handler, std::string peer);
  ~Conn();
  // Waits, without a task, for the connection's next request; then serves it.
  static void awaitRequest(std::unique_ptr<Conn> conn);
  static void resume(std::unique_ptr<Conn> conn);
  std::uint64_t id() const { return task_.id; }

  // --- used by the response writer ---
  std::string& out() { return out_; }
  // Writes the output buffer (and then `extra`) to the socket. `more`: more bytes follow soon.
  asio::awaitable<Result<void>> writeOut(std::string_view extra = {}, bool more = false);
  asio::awaitable<Result<int64_t>> sendFileRaw(int fd, int64_t offset, int64_t length);
  // Reads and drops up to `limit` body bytes: the body's state afterwards.
  enum class Drain { ended, tooBig, failed };
  asio::awaitable<Drain> drainBody(int64_t limit);
  const Framing& framing() const { return parser_.framing(); }
  bool bodyEnded() const { return bodyEnded_; }
  int64_t bodyRemaining() const { return bodyRemaining_; }
  bool bodyStarted() const { return bodyStarted_; }
  void disarmContinue() { continueArmed_ = false; }

  // --- used by the body reader and the cancel signal ---
  asio::awaitable<Result<std::size_t>> readBody(std::span<char> buf);
  asio::awaitable<void> waitPeerGone();
  bool peerGone() const { return peerGone_; }

 private:
  enum class ReadOutcome { request, closeSilently, rejected };
  asio::awaitable<ReadOutcome> readRequest(Request& req);
  static asio::awaitable<void> serveBurst(std::unique_ptr<Conn> conn);
  asio::awaitable<bool> serveOne();
  // Reads at most `limit` bytes into the input buffer; 0 on end or error.
  asio::awaitable<std::size_t> fill(std::size_t limit = kInputBuffer);
  bool peerHasLeft();
  asio::awaitable<Result<std::size_t>> readChunked(std::span<char> buf);
  asio::awaitable<bool> readChunkSizeLine();
  asio::awaitable<void> lingeringClose();
  asio::awaitable<void> answerOptionsStar(Request& req, ResponseWriter& w);
  void releaseIdleBuffers();
  std::size_t buffered() const { return inEnd_ - inStart_; }
  void closeNow();

  asio::ip::tcp::socket socket_;
  HandlerPtr handler_;
  TaskEntry task_;
  RequestParser parser_;
  std::unique_ptr<char[]> in_;  // kInputBuffer bytes while a request is read
  std::size_t inStart_ = 0, inEnd_ = 0;
  std::string out_;
  bool lastWasPost_ = false;
  // Body state of the current request.
  bool bodyStarted_ = false;
  bool bodyEnded_ = true;
  bool bodyFailed_ = false;
  int64_t bodyRemaining_ = 0;  // bytes left in the body or in the current chunk
  bool chunkedBody_ = false;
  bool inChunkData_ = false;
  bool continueArmed_ = false;
  bool peerGone_ = false;
  bool eof_ = false;
  Request* current_ = nullptr;
  ResponseWriter* writer_ = nullptr;
  std::string remote_;
};

}  // namespace ombrix::httpserver
