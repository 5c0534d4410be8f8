#pragma once
// Bytes from the system's secure random source: getrandom, or /dev/urandom where the kernel
// is too old for getrandom or a seccomp filter refuses it. A source that keeps failing is
// reported as an error value; nothing here waits for it to recover.
#include <sys/types.h>

#include <cstddef>
#include <span>

#include "pkg/httpserver/error.hpp"

namespace ombrix::fileserver {

// The system calls behind the source, each with the system's contract (-1 and errno on
// failure). Tests replace them to make each step fail in turn.
struct RandomSystemCalls {
  ssize_t (*getrandom)(void* buf, std::size_t n, unsigned flags);
  int (*openUrandom)();  // a descriptor open for reading on /dev/urandom
  ssize_t (*read)(int fd, void* buf, std::size_t n);
  int (*close)(int fd);
};

// The real calls.
const RandomSystemCalls& systemRandomCalls();

// Fills out from the given calls: getrandom first, /dev/urandom for whatever it could not
// deliver. Interrupted calls are retried (a bounded number of times); any other failure of
// both ways gives an error that names both causes.
httpserver::Result<void> fillSecureRandom(std::span<unsigned char> out,
                                          const RandomSystemCalls& calls);

// The same with the process's calls: the real ones unless a test replaced them.
httpserver::Result<void> fillSecureRandom(std::span<unsigned char> out);

// Replaces the process's calls until the next call; nullptr restores the real ones. For
// tests that need a whole service to meet a failing source.
void useRandomSystemCalls(const RandomSystemCalls* calls);

}  // namespace ombrix::fileserver
