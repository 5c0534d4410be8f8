/*
 * Runs the accept queue's count, the accept loop and the peer text against real kernel sockets.
 * The TCP tests connect clients through a fixture that waits until the queue shows them, so the
 * numbers they check are exact. The Unix-domain test builds its listener by hand, to drive the
 * loop where no count is to be had. IPv4 peer texts are compared with what inet_ntop writes, IPv6
 * ones with literals.
 */
#include "accept_backoff.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::httpserver {
namespace {

std::string expectedIpv4Peer(const unsigned char* bytes, in_port_t port) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, bytes, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

sockaddr_storage ipv4Peer(const unsigned char* bytes, in_port_t port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  // The four bytes are in network order already, so they are copied as they stand; only the port
  // needs htons.
  std::memcpy(&a->sin_addr, bytes, 4);
  a->sin_port = htons(port);
  return s;
}

// The same address as an IPv6 socket on both families reports it: ::ffff:a.b.c.d.
sockaddr_storage mappedPeer(const unsigned char* bytes, in_port_t port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  a->sin6_addr.s6_addr[10] = 0xff;
  a->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(a->sin6_addr.s6_addr + 12, bytes, 4);
  a->sin6_port = htons(port);
  return s;
}

// A non-blocking listener on a free loopback port, and clients connected to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one; getsockname below stores it for connectClients.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
  }
  ~Listener() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  // The wait compares the whole queue with `n`, so the queue must be empty at the call: with 3
  // already waiting, a second call for 3 could return before its own arrive. It gives up after
  // 1000 naps of 1 ms and leaves the failure to the caller's checks.
  void connectClients(int n) {
    for (int i = 0; i < n; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
      clients_.push_back(c);
    }
    // The handshake's last step reaches the listener's queue a moment after connect returns.
    for (int tries = 0; tries < 1000 && queuedConnections(fd_) < static_cast<std::uint32_t>(n);
         ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  std::vector<int> clients_;
};

TEST(QueuedConnections, CountsTheAcceptQueueOfAListenerOnly) {
  Listener listener;
  EXPECT_EQ(queuedConnections(listener.fd()), 0u);
  listener.connectClients(3);
  EXPECT_EQ(queuedConnections(listener.fd()), 3u);
  // Accepting one of the three takes it off the queue, so 2 remain although all three clients are
  // still connected.
  int taken = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(queuedConnections(listener.fd()), 2u);
  // A connected socket and a socket of another kind cannot say.
  EXPECT_EQ(queuedConnections(taken), std::nullopt);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(queuedConnections(pair[0]), std::nullopt);
  for (int fd : {taken, pair[0], pair[1]}) ::close(fd);
}

// The loop asks how many wait before it accepts: it must still take every one of them, and
// end without an error when none is left.
TEST(AcceptWaiting, TakesEveryQueuedConnectionAndEndsDrained) {
  // With 0 waiting, the run must end as drained without one call of the callback. Each round has a
  // new listener, so its queue starts empty.
  for (int waiting : {0, 1, 5}) {
    Listener listener;
    listener.connectClients(waiting);
    AcceptBackoff backoff;
    TaskEntry task("accept test");
    std::vector<int> started;
    AcceptRun run = acceptWaiting(listener.fd(), backoff, task,
                                  [&](int fd, const sockaddr_storage&) { started.push_back(fd); });
    EXPECT_EQ(run.end, AcceptRun::End::drained) << waiting;
    EXPECT_EQ(started.size(), static_cast<std::size_t>(waiting));
    EXPECT_EQ(queuedConnections(listener.fd()), 0u);
    // The callback received these descriptors and only collected them, so the test has to close
    // them.
    for (int fd : started) ::close(fd);
  }
}

// A listener that cannot say how many wait (here a Unix-domain one) is accepted from until
// accept4 finds none.
TEST(AcceptWaiting, TakesEveryConnectionOfAListenerThatCannotCountThem) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract address: nothing to remove afterwards.
  const std::string name = "ombrix-accept-test-" + std::to_string(::getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The first byte of sun_path stays zero, which marks the address as abstract, and the name
  // starts at byte 1. The length must end with the name: further zeros would count as part of it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  EXPECT_EQ(queuedConnections(listener), std::nullopt);
  std::vector<int> clients;
  // A Unix-domain connect returns with the connection already queued, so no wait is needed before
  // accepting.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(clients.back(), reinterpret_cast<sockaddr*>(&address), length), 0);
  }
  AcceptBackoff backoff;
  TaskEntry task("accept test");
  std::vector<int> started;
  AcceptRun run = acceptWaiting(listener, backoff, task,
                                [&](int fd, const sockaddr_storage&) { started.push_back(fd); });
  EXPECT_EQ(run.end, AcceptRun::End::drained);
  EXPECT_EQ(started.size(), 3u);
  for (int fd : started) ::close(fd);
  for (int fd : clients) ::close(fd);
  ::close(listener);
}

TEST(PeerText, Ipv4AndMappedAddressesReadAsTheSystemWritesThem) {
  // A fixed seed, so that a failing round comes back on the next run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> anyPort(0, 65535);
  for (int i = 0; i < 20000; ++i) {
    unsigned char b[4];
    // The first 256 rounds repeat one value, so numbers of one, two and three digits are all met:
    // round 200 gives 200.200.200.200.
    for (auto& x : b) x = static_cast<unsigned char>(i < 256 ? i : byte(random));
    // As 7 and 4 share no factor, the rounds 0, 7, 14 and 21 clear the bytes 0, 3, 2 and 1; round
    // 14 gives 14.14.0.14.
    if (i % 7 == 0) b[i % 4] = 0;  // zero bytes in every position
    // Ports where the number of digits changes, and both ends of the range.
    constexpr in_port_t kEdgePorts[] = {0, 9, 10, 99, 9090, 65535};
    auto port = i < 6 ? kEdgePorts[i] : static_cast<in_port_t>(anyPort(random));
    std::string want = expectedIpv4Peer(b, port);
    ASSERT_EQ(peerText(ipv4Peer(b, port)), want);
    ASSERT_EQ(peerText(mappedPeer(b, port)), want);
  }
}

// The brackets keep the address's own colons apart from the one before the port.
TEST(PeerText, Ipv6AddressesAreBracketed) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fe80::1:2", &a->sin6_addr);
  a->sin6_port = htons(51234);
  EXPECT_EQ(peerText(s), "[fe80::1:2]:51234");
  ::inet_pton(AF_INET6, "::1", &a->sin6_addr);
  EXPECT_EQ(peerText(s), "[::1]:51234");
}

}  // namespace
}  // namespace ombrix::httpserver
