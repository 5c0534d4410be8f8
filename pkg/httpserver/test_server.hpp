#pragma once
// For tests: the real server on 127.0.0.1 and a port the system picks, run on its own
// threads, and a raw-socket client that sends bytes and reads everything until close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server.hpp"

namespace ombrix::httpserver::testing {

class TestServer {
 public:
  explicit TestServer(HandlerPtr handler, std::size_t threads = 2) : server_(handler, threads) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0)
      throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { server_.serve(fd_); });
  }
  ~TestServer() {
    ::shutdown(fd_, SHUT_RDWR);  // accepting fails for good, so serve returns
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

  // Connects, sends the bytes, half-closes unless told not to, reads until the server closes.
  std::string roundTrip(std::string_view request, bool halfClose = true) const {
    int s = connectClient();
    sendAll(s, request);
    if (halfClose) ::shutdown(s, SHUT_WR);
    std::string out = readAll(s);
    ::close(s);
    return out;
  }

  // A peer that sends the request, reads the first bytes of the reply and goes away with a
  // reset, leaving the rest of the reply unsent.
  void leaveMidReply(std::string_view request) const {
    const int s = connectClient();
    sendAll(s, request);
    char buf[1000];
    (void)::recv(s, buf, sizeof buf, 0);
    linger hard{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(s);
  }

  int connectClient() const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("test server: cannot connect");
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }
  static void sendAll(int s, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads one reply that carries Content-Length, leaving the connection open for the next;
  // a reply to HEAD ends with its head.
  static std::string readReply(int s, bool head = false) {
    std::string out;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (out.size() < want) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      std::size_t headEnd = out.find("\r\n\r\n");
      std::size_t field = out.find("\r\nContent-Length: ");
      if (want == std::string::npos && headEnd != std::string::npos && field < headEnd)
        want = headEnd + 4 + (head ? 0 : std::stoul(out.substr(field + 18)));
    }
    return out;
  }
  static std::string readAll(int s) {
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  Server server_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Replaces the Date value with a fixed text so that replies compare byte for byte.
inline std::string withoutDate(std::string reply) {
  for (auto at = reply.find("\r\nDate: "); at != std::string::npos;
       at = reply.find("\r\nDate: ", at + 8))
    reply.replace(at + 8, 29, "DATE");
  return reply;
}

}  // namespace ombrix::httpserver::testing
