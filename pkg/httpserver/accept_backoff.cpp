/*
 * Takes waiting connections off a listener until accept4 has none left or fails, and turns a
 * failure into either a pause or the end of serving. The pauses come from one back-off state: the
 * first error of a step sets the delay and a deadline, errors before that deadline wait out the
 * same step, and an accepted connection resets it. The remaining code writes addresses and delays
 * as text for the log and the errors.
 */
#include "accept_backoff.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>

#include "error.hpp"
#include "error_log.hpp"

namespace ombrix::httpserver {
namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds are shortened: 1000 gives "1s", while 1500 stays "1500ms".
  if (d >= std::chrono::seconds(1) && d.count() % 1000 == 0)
    return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string hostText(const sockaddr_storage& addr, in_port_t* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    *port = ntohs(a->sin_port);
    return text;
  }
  // Any family other than AF_INET is read as IPv6, so callers must pass one of the two.
  auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  *port = ntohs(a6->sin6_port);
  // The IPv4 address is the last four of the sixteen bytes, hence the offset of 12.
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    ::inet_ntop(AF_INET, a6->sin6_addr.s6_addr + 12, text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]";
}

}  // namespace

std::chrono::milliseconds AcceptBackoff::onError(const std::string& what) {
  std::lock_guard lock(m_);
  auto now = std::chrono::steady_clock::now();
  if (now < until_) {
    // The cast drops the fraction, so 1 ms is added to keep the caller from waking before the
    // deadline: 3.4 ms left gives 4 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(until_ - now) +
           std::chrono::milliseconds(1);
  }
  delay_ = delay_.count() == 0 ? kFirstBackoff : delay_ * 2;
  // Doubling runs 5, 10, 20 and so on to 640; the next value, 1280, is cut to 1000 ms.
  if (delay_ > kMaxBackoff) delay_ = kMaxBackoff;
  until_ = now + delay_;
  active_.store(true, std::memory_order_relaxed);
  logLine("http: Accept error: " + what + "; retrying in " + durationText(delay_));
  return delay_;
}

void AcceptBackoff::onSuccess() {
  // Spares ordinary accepts the lock while no back-off is on.
  if (!active_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(m_);
  delay_ = std::chrono::milliseconds(0);
  until_ = {};
  active_.store(false, std::memory_order_relaxed);
}

bool isTransientAcceptError(int e) {
  switch (e) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::string acceptErrorText(int listenFd, int e) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  std::string listener = "tcp";
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    in_port_t port = 0;
    // The port is known once the host is written: two steps, not one expression.
    std::string host = hostText(addr, &port);
    listener = "tcp " + host + ":" + std::to_string(port);
  }
  return "accept " + listener + ": accept4: " + systemErrorText(e);
}

AcceptRun acceptWaiting(int listenFd, AcceptBackoff& backoff, TaskEntry& task,
                        const std::function<void(int fd, const sockaddr_storage& peer)>& start) {
  while (true) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff.onSuccess();
      task.setState(TaskState::accepting);
      // From here the descriptor is for start to close; this loop keeps no hold on it.
      start(fd, addr);
      continue;
    }
    // Saved at once, because the calls that build the error text may overwrite errno.
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return {};
    // A peer that gave up while queued, or a signal: nothing to wait for.
    if (e == ECONNABORTED || e == EINTR) continue;
    std::string what = acceptErrorText(listenFd, e);
    if (!isTransientAcceptError(e)) return {AcceptRun::End::failed, {}, Error{what, e}};
    task.setState(TaskState::backingOff);
    return {AcceptRun::End::backingOff, backoff.onError(what), {}};
  }
}

std::string peerText(const sockaddr_storage& addr) {
  in_port_t port = 0;
  std::string host = hostText(addr, &port);
  return host + ":" + std::to_string(port);
}

}  // namespace ombrix::httpserver
