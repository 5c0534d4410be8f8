#pragma once
// The transport on readiness: non-blocking system calls, and a wait on the thread's
// io_context (its epoll reactor) whenever the socket is not ready.
#include <asio/ip/tcp.hpp>

#include "transport.hpp"

namespace ombrix::httpserver {

class EpollTransport final : public Transport {
 public:
  explicit EpollTransport(asio::ip::tcp::socket socket);
  ~EpollTransport() override;

  asio::awaitable<std::size_t> fill(std::size_t limit) override;
  asio::awaitable<Result<void>> writeOut(std::string_view extra, bool more) override;
  asio::awaitable<Result<void>> waitWritable() override;
  asio::awaitable<void> waitPeerGone(bool nothingUnread) override;
  void onReadable(std::unique_ptr<Waiter> waiter) override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::awaitable<void> lingeringClose() override;
  std::optional<int> startOpen(const char* path, int flags, OperationDone& done) override;
  std::optional<int> startRead(int fd, std::span<char> into, int64_t offset,
                               OperationDone& done) override;
  std::optional<int> startSend(std::size_t from, int flags, OperationDone& done) override;

 private:
  // Takes what else the socket holds, without waiting, into the input buffer.
  void takeWaiting();
  // The idle wait reads the start of the next request into this room (the connection holds
  // no input buffer while idle), so that a short request costs one receive: the reactor's,
  // when the socket becomes readable; the bytes then move to the input buffer. A receive
  // the reactor saw end short of its buffer tells it the socket is drained, and the next
  // wait then costs no system call (an async_wait would change the registration each time).
  static constexpr std::size_t kEarlyBytes = 64;
  asio::ip::tcp::socket socket_;
  char early_[kEarlyBytes];
};

}  // namespace ombrix::httpserver
