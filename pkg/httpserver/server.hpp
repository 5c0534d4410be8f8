#pragma once
// The HTTP/1.x server: an accept loop on a listening socket, one coroutine per connection,
// a fixed pool of I/O threads (one io_context each).
#include <cstddef>

#include "error.hpp"
#include "handler.hpp"

namespace ombrix::httpserver {

class Server {
 public:
  // threads 0: the server's choice (one per CPU on epoll; on io_uring one CPU is left free).
  explicit Server(HandlerPtr handler, std::size_t threads = 0);
  // Serves connections accepted from the listening socket until accepting fails with an
  // error that is not transient; returns that error. Blocks the calling thread.
  Error serve(int listenFd);

 private:
  HandlerPtr handler_;
  std::size_t threads_;
};

}  // namespace ombrix::httpserver
