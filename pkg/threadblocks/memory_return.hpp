#pragma once
// Gives memory back to the system after large releases, without a request asking for it.
// malloc returns the free space at the top of a heap by itself, but a burst of connections
// that each held many small blocks leaves free chunks all through the heaps of the threads
// that made them, and those pages stay resident until someone trims the heaps.
//
// Every free that the block lists pass on to malloc is counted (per thread, reported in
// steps); once 8 MiB have been freed since the last trim, a thread of its own waits a moment
// for the burst to end and trims every heap (malloc_trim), then once a second more while at
// least 1 MiB more was freed meanwhile, never more often. The I/O threads never trim: a trim
// holds each heap's lock while it walks its free chunks.
#include <cstddef>

#include "pkg/threadblocks/thread_blocks.hpp"

namespace ombrix::threadblocks {

// Sets malloc up for a server, once per process: buffers of 128 KiB and more come straight
// from the system and go back to it when freed, the top of each heap keeps 1 MiB, and the
// trimming thread starts. Frees counted before this call trim nothing.
void startReturningMemory();

// The number of trims done so far (for tests).
std::size_t trimsDone();

namespace detail {

inline constexpr std::size_t kLargeBlock = 128 * 1024;  // malloc's mmap threshold
inline constexpr std::size_t kReportStep = 256 * 1024;

void reportFreed(std::size_t bytes);

// A free of `bytes` to malloc by the calling thread. Blocks from the system's own mappings
// go back to it on free and are not counted.
inline void noteFreed(std::size_t bytes) {
  if (bytes >= kLargeBlock) return;
  thread.freedUnreported += bytes;
  if (thread.freedUnreported < kReportStep) return;
  reportFreed(thread.freedUnreported);
  thread.freedUnreported = 0;
}

}  // namespace detail
}  // namespace ombrix::threadblocks
