#pragma once
// Per-thread lists of released small blocks, in front of malloc. A connection's coroutine
// frames and strings come and go by the dozen per request while many requests are in
// flight on one thread; malloc's own per-thread cache keeps only a few blocks of each size
// and sends the rest through its shared bins. These lists keep up to 64 blocks of each of
// malloc's 16-byte chunk sizes up to 2 KiB, at most 256 KiB per thread.
//
// Taking and keeping a block are inline: they run for every operator new and delete.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ombrix::cpprof {

namespace blocks {

// malloc hands out chunks in steps of 16 bytes, 8 of which it keeps for itself: class k
// holds the blocks with room for 16k - 8 bytes, which is what malloc makes for any request
// of that class. Asking for the class's full room costs no memory over the exact size, which
// matters for what lives long (each connection's objects).
inline constexpr std::size_t kStep = 16;
inline constexpr std::size_t kOverhead = 8;
inline constexpr std::size_t kClasses = 128;  // room for up to 2 KiB - 8
inline constexpr std::size_t kLargest = kClasses * kStep - kOverhead;
inline constexpr std::uint16_t kBlocksPerClass = 64;
inline constexpr std::size_t kMaxKeptBytes = 256 * 1024;

// The sanitizers find use after free only in blocks that go back to their allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kKeepBlocks = false;
#else
inline constexpr bool kKeepBlocks = true;
#endif

constexpr std::size_t roomOf(std::size_t k) {
  return k * kStep - kOverhead;
}
// The class whose room is the least that holds `size` bytes (at least class 2).
constexpr std::size_t classFor(std::size_t size) {
  std::size_t k = (size + kOverhead + kStep - 1) / kStep;
  return k < 2 ? 2 : k;
}

// The blocks' addresses are kept here, not linked through the blocks: taking one reads no
// freed memory. About 66 KiB a thread, from malloc at the thread's first release and never
// cleared as a whole: only the pages of the size classes in use get touched.
struct ThreadLists {
  void* blocks[kClasses + 1][kBlocksPerClass];
  std::uint16_t counts[kClasses + 1];
  std::size_t keptBytes;
};

enum class ListsState : std::uint8_t { unused, kept, gone };

// Plain data, so that it needs no construction and outlives every destructor of its thread;
// `gone` sends the releases made after the thread's clean-up straight to free.
struct ThreadState {
  ThreadLists* lists;
  ListsState state;
};
extern constinit thread_local ThreadState thread;

// A release that the lists cannot take at once: the thread's first (which sets them up), a
// full class, or a thread past its clean-up.
void keepSlowly(void* p, std::size_t k);

// Keeps p, a block with room for class k, or frees it.
inline void keepOrFree(void* p, std::size_t k) {
  ThreadLists* l = thread.lists;
  if (l && k >= 2 && k <= kClasses && l->counts[k] < kBlocksPerClass &&
      l->keptBytes + roomOf(k) <= kMaxKeptBytes) {
    l->blocks[k][l->counts[k]++] = p;
    l->keptBytes += roomOf(k);
    return;
  }
  keepSlowly(p, k);
}

}  // namespace blocks

// A block of at least `size` bytes: one this thread released, else a fresh one from malloc.
// Null when malloc fails.
inline void* takeBlock(std::size_t size) {
  using namespace blocks;
  if (!kKeepBlocks || size > kLargest) return std::malloc(size);
  const std::size_t k = classFor(size);
  if (ThreadLists* l = thread.lists; l && l->counts[k] > 0) {
    l->keptBytes -= roomOf(k);
    return l->blocks[k][--l->counts[k]];
  }
  // The class's full room, so that the block can serve any size of the class later on.
  return std::malloc(roomOf(k));
}

// Takes back a block that any of malloc's functions returned: kept for reuse on this thread
// when its size class has room, else freed.
inline void giveBlock(void* p) {
  using namespace blocks;
  if (p == nullptr) return;
  if (!kKeepBlocks) return std::free(p);
  // A block has room for at least what was asked of malloc: its class is the largest whose
  // room fits in the block's, whichever function made it.
  keepOrFree(p, (malloc_usable_size(p) + kOverhead) / kStep);
}

// Takes back a block that takeBlock made for `size` bytes. Its class follows from the size,
// so malloc is not asked for the block's room.
inline void giveSizedBlock(void* p, std::size_t size) {
  using namespace blocks;
  if (p == nullptr || !kKeepBlocks || size > kLargest) return giveBlock(p);
  keepOrFree(p, classFor(size));
}

// Frees the blocks the calling thread keeps.
void releaseThreadBlocks();

}  // namespace ombrix::cpprof
