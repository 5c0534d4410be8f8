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
//
// All ring threads watch one epoll instance, each with a one-shot exclusive poll: the kernel
// wakes one waiting thread per arrival, the one whose poll has waited longest, and that thread
// arms its poll again once it has taken what waits. A thread that is busy when it is woken
// takes its connection when it gets to it, even while others are idle. With a poll (or an epoll
// instance) of its own on the listener every thread woke for every new connection, and all but one
// raced for the listener's lock and found nothing.
#include <chrono>
#include <functional>

#include "accept_backoff.hpp"
#include "error.hpp"
#include "handler.hpp"
#include "tasks_internal.hpp"
#include "uring_loop.hpp"

namespace ombrix::httpserver {

// The epoll instance that the ring threads watch, holding the listener; made before the
// threads start and closed after they have ended.
class ListenerWatch {
 public:
  explicit ListenerWatch(int listenFd);
  ~ListenerWatch();
  ListenerWatch(const ListenerWatch&) = delete;
  ListenerWatch& operator=(const ListenerWatch&) = delete;
  // -1 when no instance could be made: each ring then polls the listener itself.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class UringAcceptor {
 public:
  using OnEnd = std::function<void(Error)>;
  // `watchFd`: the threads' ListenerWatch, or -1.
  UringAcceptor(UringLoop& loop, int listenFd, int watchFd, HandlerPtr handler,
                AcceptBackoff& backoff, const char* taskName, OnEnd onEnd);
  ~UringAcceptor();
  UringAcceptor(const UringAcceptor&) = delete;
  UringAcceptor& operator=(const UringAcceptor&) = delete;
  void start();

 private:
  class Readiness;
  class Pause;
  void watch();
  void onReady(int res);
  void onWatchFailed(int e);
  void pause(std::chrono::milliseconds delay);
  void onPauseEnd();
  // Accepts what waits, then waits again: for the listener, or out a back-off.
  void takeConnections();
  void startConnection(int fd, const sockaddr_storage& addr);

  UringLoop& loop_;
  int listenFd_;
  int watchFd_;
  HandlerPtr handler_;
  AcceptBackoff& backoff_;
  TaskEntry task_;
  OnEnd onEnd_;
  // Both belong to the loop once made: it frees them when it ends.
  Readiness* readiness_ = nullptr;
  Pause* pause_ = nullptr;
  bool exclusive_ = true;
  bool pausing_ = false;
  bool ended_ = false;
};

}  // namespace ombrix::httpserver
