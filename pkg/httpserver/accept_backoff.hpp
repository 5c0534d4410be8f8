#pragma once
// What both engines' accept loops share: taking the connections that wait, the back-off
// after transient accept errors, which errors are transient, and the texts of the listener
// and of a peer.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "tasks_internal.hpp"

namespace ombrix::httpserver {

// Shared by the accept loops of all I/O threads, so that the back-off and its log lines
// follow one sequence (5ms, 10ms, ... 1s) however many loops meet the same error.
class AcceptBackoff {
 public:
  // The delay to sleep before accepting again; logs when it starts a new step.
  std::chrono::milliseconds onError(const std::string& what);
  void onSuccess();

 private:
  std::mutex m_;
  std::chrono::milliseconds delay_{0};
  std::chrono::steady_clock::time_point until_{};
  std::atomic<bool> active_{false};
};

// How a run of accepts ended.
struct AcceptRun {
  enum class End { drained, backingOff, failed };
  End end = End::drained;
  std::chrono::milliseconds delay{0};  // backingOff: the wait before the next run
  Error error;                         // failed: the error that ends serving
};
// Accepts every connection waiting on the non-blocking listener and hands each to `start`,
// until none is left, a transient error (logged, with the back-off's delay) or an error
// that ends serving.
AcceptRun acceptWaiting(int listenFd, AcceptBackoff& backoff, TaskEntry& task,
                        const std::function<void(int fd, const sockaddr_storage& peer)>& start);

// How many connections wait in the accept queue of a TCP listener; nullopt when the
// socket cannot say (not a listening TCP socket).
std::optional<std::uint32_t> queuedConnections(int listenFd);

// Errors after which accepting may succeed again later (descriptors run out, ...).
bool isTransientAcceptError(int e);
// "accept tcp [::]:9090: accept4: <reason>", the text of an accept error.
std::string acceptErrorText(int listenFd, int e);
// "ip:port" of a peer; IPv4 peers of a dual-stack socket are shown as plain IPv4.
std::string peerText(const sockaddr_storage& addr);

}  // namespace ombrix::httpserver
