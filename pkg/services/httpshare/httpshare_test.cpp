/*
 * Exercises the share service against the real system: kernel-chosen ports, the machine's own
 * addresses and live HTTP connections. Address listings are compared with what the ip command
 * prints, first on the host and then in a private network namespace whose addresses the test sets.
 * Tests that alter process-wide state, such as the namespace or the descriptor limit, do so
 * through runInChild and return a text report that the parent checks. The gate test starts a
 * share, queries it from many threads, and ends it through stopServing before its directory is
 * removed.
 */
#include "httpshare.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/httpserver/test_server.hpp"
#include "test/support/base64.hpp"
#include "test/support/in_child.hpp"

namespace ombrix::httpshare {
namespace {

using testsupport::base64;

TEST(RandDigtalString, LengthAlphabetAndSpread) {
  // Zero and negative lengths return before the random source is read.
  EXPECT_EQ(RandDigtalString(0), "");
  EXPECT_EQ(RandDigtalString(-3), "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandDigtalString(6);
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) {
      ASSERT_TRUE(c >= '0' && c <= '9');
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 10u);  // 1,200 draws miss a digit with negligible probability
}

TEST(NewHttpShare, PortRules) {
  EXPECT_EQ(NewHttpShare({}, ".").error().text, "no usable port");
  // Port 0 takes whatever port is free, so tests running side by side do not collide.
  auto first = NewHttpShare({0}, ".");
  ASSERT_TRUE(first);
  int port = (*first)->GetPort();
  EXPECT_GT(port, 0);
  EXPECT_EQ((*first)->Username().size(), 6u);
  EXPECT_EQ((*first)->Password().size(), 6u);
  auto urls = (*first)->GetAccessUrls();
  ASSERT_TRUE(urls);
  for (const auto& u : *urls) {
    EXPECT_TRUE(u.starts_with("http://")) << u;
    EXPECT_TRUE(u.ends_with(":" + std::to_string(port))) << u;
    EXPECT_EQ(u.find("127."), std::string::npos) << u;
  }
  // The first share still listens on this port, so binding it again must fail. The second entry,
  // 0, would succeed if it were tried, so the error also shows that later ports are no fallback.
  auto second = NewHttpShare({static_cast<std::uint16_t>(port), 0}, ".");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text,
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

// An empty list gives an empty string, which the report parser below reads back as an empty value.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Runs a shell command; its output, or why it failed.
std::expected<std::string, std::string> run(const std::string& command) {
  // Error output is merged into the pipe, so a failing command's own message ends up in the
  // returned error.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return std::unexpected("cannot run " + command);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the shell's exit status; a command that is not installed makes it non-zero too.
  if (::pclose(p) != 0) return std::unexpected(command + " failed: " + out);
  return out;
}

// The IPv4 addresses of this machine (this network namespace) as iproute2 lists them, in its
// order; that listing comes from the kernel by its own road, not through getifaddrs.
std::expected<std::vector<std::string>, std::string> ipv4Addresses(bool withLoopback) {
  auto listing = run("ip -4 -o addr show");
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> addresses;
  std::istringstream lines(*listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      // The second condition also moves word on to the address, so the code below no longer sees
      // "inet".
      if (word != "inet" || !(words >> word)) continue;
      std::string address = word.substr(0, word.find('/'));
      if (withLoopback || !address.starts_with("127.")) addresses.push_back(address);
    }
  }
  return addresses;
}

std::vector<std::string> urlsFor(const std::vector<std::string>& addresses, int port) {
  std::vector<std::string> urls;
  for (const auto& a : addresses) urls.push_back("http://" + a + ":" + std::to_string(port));
  return urls;
}

TEST(GetAccessUrls, OneUrlPerNonLoopbackIpv4AddressOfTheMachine) {
  auto share = NewHttpShare({0}, ".");
  ASSERT_TRUE(share);
  auto addresses = ipv4Addresses(false);
  if (!addresses) {
    // Without a usable ip command there is nothing to compare with: the test is skipped, but fails
    // where underCi() holds, so the gap is noticed there.
    if (testsupport::underCi()) FAIL() << addresses.error();
    GTEST_SKIP() << addresses.error();
  }
  auto urls = (*share)->GetAccessUrls();
  ASSERT_TRUE(urls) << urls.error().text;
  // Compares order as well as content: the URLs have to follow the order in which ip lists the
  // addresses.
  EXPECT_EQ(*urls, urlsFor(*addresses, (*share)->GetPort()));
}

// In a private network namespace the test decides the addresses: first only loopback, then
// two IPv4 addresses and an IPv6 one besides. Returns "key: value" lines.
std::expected<std::string, std::string> urlsInPrivateNetwork(const HttpShare& share) {
  // The listener was opened earlier and stays in its old namespace, so GetPort still answers here
  // while getifaddrs sees only the new one. The caller looks for the start of this message to
  // decide on skipping, so the two texts must agree.
  if (::unshare(CLONE_NEWNET) != 0)
    return std::unexpected(std::string("no private network namespace: unshare: ") +
                           std::strerror(errno));
  std::string report;
  auto note = [&](std::string key, const std::vector<std::string>& values) {
    report += key + ": " + joined(values) + "\n";
  };
  // In a new namespace lo is down; bringing it up gives it 127.0.0.1.
  if (auto up = run("ip link set lo up"); !up) return std::unexpected(up.error());
  auto loopback = ipv4Addresses(true);
  auto urls = share.GetAccessUrls();
  if (!loopback || !urls) return std::unexpected("listing failed");
  note("loopback addresses", *loopback);
  note("loopback urls", *urls);
  // Both addresses are put on lo itself, so the test also shows that loopback is judged by address
  // and not by interface.
  for (const char* add : {"ip addr add 192.168.1.5/24 dev lo", "ip addr add 10.0.0.7/8 dev lo"}) {
    if (auto added = run(add); !added) return std::unexpected(added.error());
  }
  // A system without IPv6 has no such address to leave out; the IPv4 part still holds.
  report += std::string("ipv6 added: ") +
            (run("ip -6 addr add 2001:db8::5/64 dev lo") ? "yes" : "no") + "\n";
  auto addresses = ipv4Addresses(false);
  urls = share.GetAccessUrls();
  if (!addresses || !urls) return std::unexpected("listing failed");
  note("addresses", *addresses);
  note("urls", *urls);
  return report;
}

TEST(GetAccessUrls, PrivateNetworkLoopbackOnlyThenTwoAddresses) {
  auto share = NewHttpShare({0}, ".");
  ASSERT_TRUE(share);
  const HttpShare& s = **share;
  // Run in a child because unshare would otherwise move the test process out of its network.
  auto report = testsupport::runInChild([&] { return urlsInPrivateNetwork(s); });
  if (!report && report.error().starts_with("no private network namespace")) {
    if (testsupport::underCi()) FAIL() << report.error();
    GTEST_SKIP() << report.error();
  }
  ASSERT_TRUE(report) << report.error();
  std::map<std::string, std::string> seen;
  std::istringstream lines(*report);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(": ");
    seen[line.substr(0, colon)] = line.substr(colon + 2);
  }
  int port = s.GetPort();
  // Loopback alone: the namespace does have 127.0.0.1, and no URL is listed for it.
  EXPECT_EQ(seen["loopback addresses"], "127.0.0.1") << *report;
  EXPECT_EQ(seen["loopback urls"], "") << *report;
  // Then one URL per IPv4 address, in the system's order, with the listener's port.
  std::istringstream listed(seen["addresses"]);
  std::vector<std::string> addresses;
  for (std::string a; listed >> a;) addresses.push_back(a);
  // A sorted copy checks which addresses exist, while the unsorted list is kept because the URLs
  // must match the system's own order.
  std::vector<std::string> sorted = addresses;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<std::string>{"10.0.0.7", "192.168.1.5"})) << *report;
  EXPECT_EQ(seen["urls"], joined(urlsFor(addresses, port))) << *report;
}

// Listing the addresses needs a descriptor of its own (a netlink socket); with none left the
// failure is reported, in the service's own words and with the system's reason.
TEST(GetAccessUrls, ReportsAListingThatFails) {
  auto share = NewHttpShare({0}, ".");
  ASSERT_TRUE(share);
  const HttpShare& s = **share;
  auto report = testsupport::runInChild([&]() -> std::expected<std::string, std::string> {
    // dup returns the lowest free descriptor number. With descriptors 0 to 5 open it is 6, and a
    // limit of 6 allows only numbers below 6, so the next open fails with EMFILE. Descriptors
    // already open keep working.
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return std::unexpected("dup failed");
    ::close(lowestFree);
    const rlimit none{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return std::unexpected("setrlimit failed");
    auto urls = s.GetAccessUrls();
    if (urls) return std::unexpected("listing succeeded without a free descriptor");
    return urls.error().text + " (" + std::to_string(urls.error().errnum) + ")";
  });
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "cannot list the network interfaces: too many open files (" +
                         std::to_string(EMFILE) + ")");
}

// The service ends serving only when accepting fails for good; so does this, on the one
// listening socket of the process that has the service's port.
void stopServing(HttpShare& share) {
  // Read while the listener is open, since GetPort gives 0 afterwards.
  int port = share.GetPort();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in6 local{};
    socklen_t localLen = sizeof local;
    // Entries that are not sockets fail the first call, and connected sockets report that they are
    // not listening. The port then tells the share's listener from others.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        ntohs(local.sin6_port) == port) {
      ::shutdown(fd, SHUT_RDWR);
      // The descriptor is shut down but not closed, because work() owns it and closes it on its
      // way out.
      break;
    }
  }
  share.WaitForClose();
}

// Connects over IPv4, so with a dual-stack listener the peer arrives as a mapped address. Returns
// -1 when the connection fails.
int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  // A reply that does not come ends the read after ten seconds instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

TEST(CredentialGate, RightAndWrongCredentialsInterleavedOnManyConnections) {
  // The process id in the name keeps parallel runs out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("ombrix-gate-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f.txt") << "shared";
  auto created = NewHttpShare({0}, dir.string());
  ASSERT_TRUE(created);
  HttpShare& share = **created;
  share.Start();
  // The socket has been listening since NewHttpShare, so the port is known, and clients can
  // connect even before the serving thread accepts.
  const int port = share.GetPort();
  const std::string user = share.Username(), password = share.Password();
  std::string otherPassword = password;
  // Changing only the last digit keeps the length, so the refusal comes from comparing bytes and
  // not from the length test.
  otherPassword.back() = otherPassword.back() == '0' ? '1' : '0';
  struct Kind {
    std::string authorization;  // the whole field line, or nothing
    bool passes;
  };
  // The kinds cover a right pair, a wrong password of equal length, swapped parts, no header, a
  // lower-case scheme, and a password one character too long. The swapped pair is right in the
  // rare case that both draws are equal, hence the computed flag.
  const std::vector<Kind> kinds = {
      {"Authorization: Basic " + base64(user + ":" + password) + "\r\n", true},
      {"Authorization: Basic " + base64(user + ":" + otherPassword) + "\r\n", false},
      {"Authorization: Basic " + base64(password + ":" + user) + "\r\n", user == password},
      {"", false},
      {"Authorization: basic " + base64(user + ":" + password) + "\r\n", true},
      {"Authorization: Basic " + base64(user + ":" + password + "x") + "\r\n", false},
  };
  constexpr int kThreads = 8, kConnectionsPerThread = 4, kRequestsPerConnection = 24;
  std::atomic<int> answered = 0;
  std::mutex wrongMutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int c = 0; c < kConnectionsPerThread; ++c) {
        int s = connectTo(port);
        // The kind's index is (t * 5 + c * 3 + i) % 6: thread 1, connection 2 starts at 11 % 6 =
        // 5, the last kind, and goes on with 0. In 24 requests each kind comes up four times, so
        // accepted and refused requests alternate on one open connection.
        for (int i = 0; i < kRequestsPerConnection && s >= 0; ++i) {
          // Each connection walks the kinds from its own starting point.
          const Kind& kind = kinds[static_cast<std::size_t>(t * 5 + c * 3 + i) % kinds.size()];
          httpserver::testing::TestServer::sendAll(
              s, "GET /f.txt HTTP/1.1\r\nHost: x\r\n" + kind.authorization + "\r\n");
          std::string reply = httpserver::testing::TestServer::readReply(s);
          // The gate sets "WWW-Authenticate", but the reply is expected to spell it
          // "Www-Authenticate", and the body to end in a newline after the handler's text.
          bool right = kind.passes
                           ? reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("shared")
                           : reply.starts_with("HTTP/1.1 401 Unauthorized\r\n") &&
                                 reply.find("\r\nWww-Authenticate: Basic realm=\"MY REALM\"\r\n") !=
                                     std::string::npos &&
                                 reply.ends_with("\r\n\r\nUnauthorized.\n");
          // Wrong replies are counted too; only a connection that could not be made leaves the
          // total short.
          ++answered;
          if (!right) {
            std::lock_guard lock(wrongMutex);
            wrong.push_back(kind.authorization + " -> " + reply);
          }
        }
        if (s >= 0) ::close(s);
      }
    });
  }
  for (auto& client : clients) client.join();
  // Clients are joined first, so no request is under way when the listener is shut down, and the
  // directory goes only after serving has ended.
  stopServing(share);
  std::filesystem::remove_all(dir);
  // 8 threads with 4 connections of 24 requests make 768 answers.
  EXPECT_EQ(answered.load(), kThreads * kConnectionsPerThread * kRequestsPerConnection);
  // The message after the macro is evaluated only on failure, so front() is not called on an empty
  // list.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
}

}  // namespace
}  // namespace ombrix::httpshare
