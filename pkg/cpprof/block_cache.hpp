#pragma once
// Per-thread lists of released small blocks, in front of malloc. A connection's coroutine
// frames and strings come and go by the dozen per request while many requests are in
// flight on one thread; malloc's own per-thread cache keeps only a few blocks of each size
// and sends the rest through its shared bins. These lists keep up to 64 blocks of each of
// malloc's 16-byte chunk sizes up to 2 KiB, at most 256 KiB per thread.
#include <cstddef>

namespace ombrix::cpprof {

// A block of at least `size` bytes: one this thread released, else a fresh one from malloc.
// Null when malloc fails.
void* takeBlock(std::size_t size);

// Takes back a block that any of malloc's functions returned: kept for reuse on this thread
// when its size class has room, else freed.
void giveBlock(void* p);

// Frees the blocks the calling thread keeps.
void releaseThreadBlocks();

}  // namespace ombrix::cpprof
