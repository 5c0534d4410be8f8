#include "pkg/fileserver/secure_random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace ombrix::fileserver {
namespace {

// A signal storm could interrupt a call again and again; past this many interruptions in a
// row the way counts as failed rather than being retried for ever.
constexpr int kMaxInterruptions = 100;

ssize_t realGetrandom(void* buf, std::size_t n, unsigned flags) {
  return ::getrandom(buf, n, flags);
}

int realOpenUrandom() {
  return ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
}

const RandomSystemCalls kSystemCalls{realGetrandom, realOpenUrandom, ::read, ::close};

std::atomic<const RandomSystemCalls*> processCalls{&kSystemCalls};

// Why one way failed: a system error or a short answer.
struct Failure {
  int errnum = 0;  // 0 when the call ended without an error but without the bytes
  std::string text;
};

Failure failureOf(int e) {
  return {e, httpserver::systemErrorText(e)};
}

// Calls step(pointer, count) until the span is full. step returns what read(2) returns.
template <typename Step>
std::expected<void, Failure> fillWith(std::span<unsigned char> out, std::size_t& filled,
                                      Step step) {
  int interruptions = 0;
  while (filled < out.size()) {
    errno = 0;
    const ssize_t got = step(out.data() + filled, out.size() - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      interruptions = 0;
      continue;
    }
    if (got < 0 && errno == EINTR && ++interruptions < kMaxInterruptions) continue;
    if (got < 0) return std::unexpected(failureOf(errno));
    return std::unexpected(Failure{0, "no bytes delivered"});
  }
  return {};
}

std::expected<void, Failure> fromUrandom(std::span<unsigned char> out, std::size_t& filled,
                                         const RandomSystemCalls& calls) {
  int fd = -1;
  for (int interruptions = 0; fd < 0; ++interruptions) {
    errno = 0;
    fd = calls.openUrandom();
    if (fd < 0 && (errno != EINTR || interruptions >= kMaxInterruptions)) {
      return std::unexpected(failureOf(errno));
    }
  }
  auto read =
      fillWith(out, filled, [&](unsigned char* p, std::size_t n) { return calls.read(fd, p, n); });
  calls.close(fd);
  return read;
}

}  // namespace

const RandomSystemCalls& systemRandomCalls() {
  return kSystemCalls;
}

httpserver::Result<void> fillSecureRandom(std::span<unsigned char> out,
                                          const RandomSystemCalls& calls) {
  const int savedErrno = errno;
  std::size_t filled = 0;
  auto first = fillWith(out, filled,
                        [&](unsigned char* p, std::size_t n) { return calls.getrandom(p, n, 0); });
  std::expected<void, Failure> second;
  if (!first) second = fromUrandom(out, filled, calls);
  errno = savedErrno;
  if (first || second) return {};
  return std::unexpected(
      httpserver::Error{"no secure random source: getrandom: " + first.error().text +
                            "; /dev/urandom: " + second.error().text,
                        second.error().errnum != 0 ? second.error().errnum : first.error().errnum});
}

httpserver::Result<void> fillSecureRandom(std::span<unsigned char> out) {
  return fillSecureRandom(out, *processCalls.load(std::memory_order_acquire));
}

void useRandomSystemCalls(const RandomSystemCalls* calls) {
  processCalls.store(calls != nullptr ? calls : &kSystemCalls, std::memory_order_release);
}

}  // namespace ombrix::fileserver
