#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "uring_loop.hpp"

namespace ombrix::httpserver {

namespace {

asio::awaitable<int> ready(int result) {
  co_return result;
}

}  // namespace

asio::awaitable<int> openFileAsync(const std::string& path, int flags) {
  // The caller awaits the result at once and keeps `path` alive meanwhile.
  if (UringLoop* ring = UringLoop::current()) {
    const char* name = path.c_str();
    return ring->operate([name, flags](io_uring_sqe* sqe, Completion&) {
      io_uring_prep_openat(sqe, AT_FDCWD, name, flags, 0);
    });
  }
  int fd = ::open(path.c_str(), flags);
  return ready(fd >= 0 ? fd : -errno);
}

asio::awaitable<int64_t> readFileAsync(int fd, int64_t offset, std::span<char> into) {
  UringLoop* ring = UringLoop::current();
  std::size_t got = 0;
  while (got < into.size()) {
    char* at = into.data() + got;
    std::size_t want = into.size() - got;
    off_t from = static_cast<off_t>(offset) + static_cast<off_t>(got);
    int64_t n;
    if (ring) {
      n = co_await ring->operate([&](io_uring_sqe* sqe, Completion&) {
        io_uring_prep_read(sqe, fd, at, static_cast<unsigned>(want), static_cast<uint64_t>(from));
      });
    } else {
      n = ::pread(fd, at, want, from);
      if (n < 0) n = -errno;
    }
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ended early
    if (n == -EINTR || n == -EAGAIN) continue;
    co_return n;
  }
  co_return static_cast<int64_t>(got);
}

void closeFileSoon(int fd) {
  UringLoop* ring = UringLoop::current();
  if (!ring || ring->tearingDown()) {
    ::close(fd);
    return;
  }
  io_uring_sqe* sqe = ring->entry();
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data(sqe, nullptr);
}

}  // namespace ombrix::httpserver
