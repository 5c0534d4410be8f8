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
  void onReadable(Wake wake) override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::awaitable<void> lingeringClose() override;

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace ombrix::httpserver
