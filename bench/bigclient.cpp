// The large-file client of the benchmark suite: N keep-alive connections (4 by default),
// each fetching the same file again and again with 64 KiB reads until the time is up.
// A file under way when the time is up is read to its end (the elapsed time includes
// it), so no connection closes in the middle of a reply.
// Prints one line of JSON: bytes received, seconds, MB/s (10^6 bytes per second), files.
//
//   bigclient HOST PORT PATH [SECONDS] [CONNECTIONS] [AUTHORIZATION]
//
// Kept small on purpose: blocking sockets, one thread per connection, no parsing beyond
// the status line and Content-Length, so that the client costs little more than the
// copies out of the kernel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path;
  double seconds = 5.0;
  int connections = 4;
  std::string authorization;
};

struct Totals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> files{0};
  std::atomic<int> failures{0};
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bigclient: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

int dial(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "bigclient: bad address %s\n", o.host.c_str());
    std::exit(2);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response head into head (bytes after it stay in `extra`), returns the body
// length, or -1 on a failure or a status other than 200.
std::int64_t readHead(int fd, std::vector<char>& buf, std::size_t& extraStart,
                      std::size_t& extraLen) {
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) return -1;
    ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    have += static_cast<std::size_t>(n);
    std::string_view v(buf.data(), have);
    std::size_t end = v.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    std::string_view head = v.substr(0, end + 2);
    if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) return -1;
    std::int64_t length = -1;
    std::size_t pos = 0;
    while (pos < head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      std::string_view line = head.substr(pos, eol - pos);
      pos = eol + 2;
      constexpr std::string_view key = "content-length:";
      if (line.size() > key.size()) {
        bool match = true;
        for (std::size_t i = 0; i < key.size(); ++i) {
          char c = line[i];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          if (c != key[i]) {
            match = false;
            break;
          }
        }
        if (match) length = std::strtoll(std::string(line.substr(key.size())).c_str(), nullptr, 10);
      }
    }
    extraStart = end + 4;
    extraLen = have - extraStart;
    return length;
  }
}

void worker(const Options& o, std::chrono::steady_clock::time_point deadline, Totals& t) {
  std::string request =
      "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) + "\r\n";
  if (!o.authorization.empty()) request += "Authorization: " + o.authorization + "\r\n";
  request += "\r\n";
  std::vector<char> buf(kReadSize);
  int fd = dial(o);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!sendAll(fd, request)) {
      t.failures++;
      break;
    }
    std::size_t extraStart = 0, extraLen = 0;
    std::int64_t remaining = readHead(fd, buf, extraStart, extraLen);
    if (remaining < 0) {
      t.failures++;
      break;
    }
    remaining -= static_cast<std::int64_t>(extraLen);
    t.bytes += extraLen;
    bool cut = false;
    while (remaining > 0) {
      std::size_t want = remaining < static_cast<std::int64_t>(kReadSize)
                             ? static_cast<std::size_t>(remaining)
                             : kReadSize;
      ssize_t n = ::recv(fd, buf.data(), want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        t.failures++;
        cut = true;
        break;
      }
      remaining -= n;
      t.bytes += static_cast<std::uint64_t>(n);
    }
    if (cut) break;
    t.files++;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bigclient HOST PORT PATH [SECONDS] [CONNECTIONS] [AUTHORIZATION]\n");
    return 2;
  }
  Options o;
  o.host = argv[1];
  o.port = std::atoi(argv[2]);
  o.path = argv[3];
  if (argc > 4) o.seconds = std::atof(argv[4]);
  if (argc > 5) o.connections = std::atoi(argv[5]);
  if (argc > 6) o.authorization = argv[6];
  if (o.port <= 0 || o.seconds <= 0 || o.connections <= 0) {
    std::fprintf(stderr, "bigclient: bad arguments\n");
    return 2;
  }

  Totals totals;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(o.connections));
  for (int i = 0; i < o.connections; ++i)
    threads.emplace_back([&] { worker(o, deadline, totals); });
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double mbps = static_cast<double>(totals.bytes.load()) / elapsed / 1e6;
  std::printf(
      "{\"bytes\": %llu, \"seconds\": %.4f, \"mb_per_s\": %.1f, \"files\": %llu, "
      "\"failures\": %d, \"connections\": %d}\n",
      static_cast<unsigned long long>(totals.bytes.load()), elapsed, mbps,
      static_cast<unsigned long long>(totals.files.load()), totals.failures.load(), o.connections);
  return totals.failures.load() == 0 ? 0 : 1;
}
