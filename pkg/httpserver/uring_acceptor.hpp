#pragma once
// The accept loop of an io_uring thread. The ring waits until the listener has connections
// waiting, and the thread then takes them all with accept4; transient errors back off on a
// ring timeout.
//
// The ring never holds the listening socket itself: it watches an epoll instance that holds
// it. An operation queued on the ring keeps its descriptor open, and when the process is
// killed the kernel ends the ring's operations a few milliseconds after the process has
// gone; a queued accept kept the port listening that long, and a server started again at
// once failed with "address already in use". epoll holds no reference to what it watches.
#include <functional>

#include "accept_backoff.hpp"
#include "error.hpp"
#include "handler.hpp"
#include "tasks_internal.hpp"
#include "uring_loop.hpp"

namespace ombrix::httpserver {

class UringAcceptor {
 public:
  using OnEnd = std::function<void(Error)>;
  UringAcceptor(UringLoop& loop, int listenFd, HandlerPtr handler, AcceptBackoff& backoff,
                const char* taskName, OnEnd onEnd);
  ~UringAcceptor();
  UringAcceptor(const UringAcceptor&) = delete;
  UringAcceptor& operator=(const UringAcceptor&) = delete;
  void start();

 private:
  class Readiness;
  class Pause;
  void watch();
  void onReady(unsigned flags);
  void onPauseEnd();
  void takeConnections();
  void startConnection(int fd, const sockaddr_storage& addr);

  UringLoop& loop_;
  int listenFd_;
  int epollFd_ = -1;
  HandlerPtr handler_;
  AcceptBackoff& backoff_;
  TaskEntry task_;
  OnEnd onEnd_;
  // Both belong to the loop once made: it frees them when it ends.
  Readiness* readiness_ = nullptr;
  Pause* pause_ = nullptr;
  bool watching_ = false;
  bool pausing_ = false;
  bool ended_ = false;
};

}  // namespace ombrix::httpserver
