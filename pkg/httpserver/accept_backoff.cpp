#include "accept_backoff.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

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

// Writes a decimal number below 65,536 at `out`; returns the end.
char* writeDecimal(char* out, unsigned n) {
  char digits[5];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Dotted decimal, as inet_ntop writes it, without its formatted printing: a new connection
// pays for this text, and inet_ntop's sprintf cost it two thousand instructions.
void appendIpv4(std::string& out, const unsigned char* bytes) {
  char text[16];
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *end++ = '.';
    end = writeDecimal(end, bytes[i]);
  }
  out.append(text, static_cast<std::size_t>(end - text));
}

void appendHost(std::string& out, const sockaddr_storage& addr, in_port_t* port) {
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    appendIpv4(out, reinterpret_cast<const unsigned char*>(&a->sin_addr));
    *port = ntohs(a->sin_port);
    return;
  }
  auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  *port = ntohs(a6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    appendIpv4(out, a6->sin6_addr.s6_addr + 12);
    return;
  }
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
  out += '[';
  out += text;
  out += ']';
}

std::string hostText(const sockaddr_storage& addr, in_port_t* port) {
  std::string host;
  appendHost(host, addr, port);
  return host;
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

std::optional<std::uint32_t> queuedConnections(int listenFd) {
  // A listener's TCP_INFO counts the connections in its accept queue, read without taking
  // the socket's lock.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (info.tcpi_state != TCP_LISTEN) return std::nullopt;
  return info.tcpi_unacked;
}

AcceptRun acceptWaiting(int listenFd, AcceptBackoff& backoff, TaskEntry& task,
                        const std::function<void(int fd, const sockaddr_storage& peer)>& start) {
  // An accept4 that finds no connection still makes a socket and takes the listener's lock,
  // which the other threads' accepts then wait for: ask whether one waits first.
  while (true) {
    if (queuedConnections(listenFd) == 0u) return {};
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff.onSuccess();
      task.setState(TaskState::accepting);
      start(fd, addr);
      continue;
    }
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
  std::string text;
  appendHost(text, addr, &port);
  char digits[6] = {':'};
  char* end = writeDecimal(digits + 1, port);
  text.append(digits, static_cast<std::size_t>(end - digits));
  return text;
}

}  // namespace ombrix::httpserver
