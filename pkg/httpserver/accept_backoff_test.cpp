#include "accept_backoff.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <random>
#include <string>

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

TEST(PeerText, Ipv4AndMappedAddressesReadAsTheSystemWritesThem) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> anyPort(0, 65535);
  for (int i = 0; i < 20000; ++i) {
    unsigned char b[4];
    for (auto& x : b) x = static_cast<unsigned char>(i < 256 ? i : byte(random));
    if (i % 7 == 0) b[i % 4] = 0;  // zero bytes in every position
    constexpr in_port_t kEdgePorts[] = {0, 9, 10, 99, 9090, 65535};
    auto port = i < 6 ? kEdgePorts[i] : static_cast<in_port_t>(anyPort(random));
    std::string want = expectedIpv4Peer(b, port);
    ASSERT_EQ(peerText(ipv4Peer(b, port)), want);
    ASSERT_EQ(peerText(mappedPeer(b, port)), want);
  }
}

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
