#pragma once
// File operations for handlers, on the engine of the calling thread: on an io_uring thread
// they are ring operations that the loop submits with everyone else's work; on an epoll
// thread they are plain system calls. Results are a value or minus an errno.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>

namespace ombrix::httpserver {

// open(2) of the NUL-terminated `path` with `flags`: a descriptor, or minus an errno. Await
// it at once: the operation reads `path` when the ring submits it.
asio::awaitable<int> openFileAsync(const char* path, int flags);
// Reads up to `into.size()` bytes from `offset`, fewer only where the file ends: the count,
// or minus an errno.
asio::awaitable<int64_t> readFileAsync(int fd, int64_t offset, std::span<char> into);
// One read(2) of up to `into.size()` bytes from `offset`, without a coroutine of its own:
// the count (0 at the end of the file; it may be short), or minus an errno (EINTR and
// EAGAIN included).
asio::awaitable<int> readFileOnce(int fd, int64_t offset, std::span<char> into);
// Closes a descriptor; nothing waits for it.
void closeFileSoon(int fd);

}  // namespace ombrix::httpserver
