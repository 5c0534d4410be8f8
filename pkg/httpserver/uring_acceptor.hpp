#pragma once
// The accept loop of an io_uring thread: accepts stay queued on the ring, each with
// room for its peer's address; a finished one hands its connection to a Conn and is queued
// again at once. Transient errors back off on a ring timeout.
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
  void start();

 private:
  class Slot;
  void accept(Slot& slot);
  void onAccepted(Slot& slot, int res);
  void backOff(Slot& slot, std::chrono::milliseconds delay);

  UringLoop& loop_;
  int listenFd_;
  HandlerPtr handler_;
  AcceptBackoff& backoff_;
  TaskEntry task_;
  OnEnd onEnd_;
  bool ended_ = false;
};

}  // namespace ombrix::httpserver
