#pragma once
// How many I/O threads serve: one per CPU, as far as the process's descriptors allow.
#include <cstddef>

namespace ombrix::httpserver {

// What an I/O thread opens of its own, at most: a duplicate of the listener, the engine's
// wait (a ring, or an epoll instance), a wake-up descriptor and on epoll a timer descriptor.
inline constexpr std::size_t kDescriptorsPerIoThread = 4;

// The threads the server picks by itself: one per CPU the process may run on.
std::size_t defaultIoThreads();

struct DescriptorRoom {
  std::size_t limit = 0;  // what the process may open (RLIMIT_NOFILE)
  std::size_t open = 0;   // what it has open now
};

// The process's descriptor room at this moment; a limit it cannot read counts as no limit.
DescriptorRoom descriptorRoom();

// At most `wanted` threads, and never fewer than one: the threads' own descriptors take at
// most half of what the process may still open, the rest is for connections and their
// files. On a machine with many CPUs and a low limit, fewer threads serve instead of all of
// them taking every descriptor and leaving none to accept with.
std::size_t threadsWithinDescriptors(std::size_t wanted, DescriptorRoom room);

}  // namespace ombrix::httpserver
