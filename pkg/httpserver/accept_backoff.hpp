#pragma once
// What both engines' accept loops share: the back-off after transient accept errors, which
// errors are transient, and the texts of the listener and of a peer.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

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

// Errors after which accepting may succeed again later (descriptors run out, ...).
bool isTransientAcceptError(int e);
// "accept tcp [::]:9090: accept4: <reason>", the text of an accept error.
std::string acceptErrorText(int listenFd, int e);
// "ip:port" of a peer; IPv4 peers of a dual-stack socket are shown as plain IPv4.
std::string peerText(const sockaddr_storage& addr);

}  // namespace ombrix::httpserver
