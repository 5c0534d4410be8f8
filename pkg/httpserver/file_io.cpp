/*
 * Runs open, read and close on the calling thread's ring if UringLoop::current() gives one, and as
 * direct system calls otherwise. Both roads return the same awaitable type, so callers need not
 * know which was taken. The full read repeats the single read until the buffer is full or the file
 * ends.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "uring_loop.hpp"

namespace ombrix::httpserver {

namespace {

// Wraps a result that is already there: the system call ran while the argument was evaluated,
// before this coroutine started.
asio::awaitable<int> ready(int result) {
  co_return result;
}

int openNow(const char* path, int flags) {
  int fd = ::open(path, flags);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

asio::awaitable<int> openFileAsync(const char* path, int flags) {
  // The caller awaits the result at once and keeps `path` alive meanwhile.
  if (UringLoop* ring = UringLoop::current()) {
    return ring->operate([path, flags](io_uring_sqe* sqe, Completion&) {
      io_uring_prep_openat(sqe, AT_FDCWD, path, flags, 0);
    });
  }
  return ready(openNow(path, flags));
}

namespace {

// A result must fit an int: a larger read is a short one, which callers go on after.
std::span<char> readableAtOnce(std::span<char> into) {
  return into.first(std::min<std::size_t>(into.size(), std::numeric_limits<int>::max()));
}

int readNow(int fd, int64_t offset, std::span<char> into) {
  ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
  return n >= 0 ? static_cast<int>(n) : -errno;
}

}  // namespace

asio::awaitable<int> readFileOnce(int fd, int64_t offset, std::span<char> into) {
  into = readableAtOnce(into);
  if (UringLoop* ring = UringLoop::current()) {
    return ring->operate([fd, offset, into](io_uring_sqe* sqe, Completion&) {
      // The cast to unsigned loses nothing, as readableAtOnce has capped the size at the largest
      // int.
      io_uring_prep_read(sqe, fd, into.data(), static_cast<unsigned>(into.size()),
                         static_cast<uint64_t>(offset));
    });
  }
  return ready(readNow(fd, offset, into));
}

asio::awaitable<int64_t> readFileAsync(int fd, int64_t offset, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    // If 100 bytes are wanted and the first read gives 60, the next starts at offset + 60 with
    // room for 40.
    int n = co_await readFileOnce(fd, offset + static_cast<int64_t>(got), into.subspan(got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ended early
    if (n == -EINTR || n == -EAGAIN) continue;
    // An error after a partial read returns only the errno; the count so far is dropped.
    co_return n;
  }
  co_return static_cast<int64_t>(got);
}

void closeFileSoon(int fd) {
  if (UringLoop* ring = UringLoop::current())
    ring->closeSoon(fd);
  else
    ::close(fd);
}

}  // namespace ombrix::httpserver
