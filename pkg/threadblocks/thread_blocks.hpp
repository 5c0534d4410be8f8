#pragma once
// Per-thread lists of released small blocks, in front of malloc. A connection's coroutine
// frames and strings come and go by the dozen per request while many requests are in
// flight on one thread; malloc's own per-thread cache keeps only a few blocks of each size
// and sends the rest through its shared bins. These lists keep up to 64 blocks of each of
// malloc's 16-byte chunk sizes up to 2 KiB, at most 256 KiB per thread.
//
// Taking and keeping a block are inline: they run for every operator new and delete.
//
// The lists are built in only where the build found glibc's chunk geometry
// (OMBRIX_GLIBC_CHUNKS, see CMakeLists.txt), and a process started with
// OMBRIX_BLOCK_LISTS=off keeps no blocks. Under AddressSanitizer a kept block is poisoned
// until it is taken again, so that a use after its release is still reported.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pkg/threadblocks/chunk_geometry.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace ombrix::threadblocks {

inline constexpr std::uint16_t kBlocksPerClass = 64;
inline constexpr std::size_t kMaxKeptBytes = 256 * 1024;

#if defined(__GLIBC__) && defined(OMBRIX_GLIBC_CHUNKS) && OMBRIX_GLIBC_CHUNKS
inline constexpr bool kBuiltIn = true;
#else
inline constexpr bool kBuiltIn = false;
#endif

namespace detail {

// The blocks' addresses are kept here, not linked through the blocks: taking one reads no
// freed memory. About 66 KiB a thread, from malloc at the thread's first release and never
// cleared as a whole: only the pages of the size classes in use get touched.
struct ThreadLists {
  void* blocks[kClasses + 1][kBlocksPerClass];
  std::uint16_t counts[kClasses + 1];
  std::size_t keptBytes;
};

// unset: the thread has released nothing yet; none: it keeps no blocks (the lists are
// switched off, or the thread is past its clean-up).
enum class ListsState : std::uint8_t { unset, kept, none };

// Plain data, so that it needs no construction and outlives every destructor of its thread;
// `none` sends the releases made after the thread's clean-up straight to free.
struct ThreadState {
  ThreadLists* lists;
  std::size_t freedUnreported;  // bytes freed to malloc, not yet told to memory_return
  ListsState state;
};
extern constinit thread_local ThreadState thread;

// A release that the lists cannot take at once: the thread's first (which sets them up), a
// full class, a block past the classes, or a thread that keeps none.
void keepSlowly(void* p, std::size_t k);

// What AddressSanitizer is told about a block's bytes: a kept block is poisoned whole; a
// block lent out is open for the bytes asked and poisoned past them, as malloc's would be.
inline void poisonKept([[maybe_unused]] void* p) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, malloc_usable_size(p));
#endif
}
inline void openLent([[maybe_unused]] void* p, [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t room = malloc_usable_size(p);
  ASAN_UNPOISON_MEMORY_REGION(p, size);
  if (room > size) ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + size, room - size);
#endif
}

// Keeps p, a block with room for class k, or frees it.
inline void keepOrFree(void* p, std::size_t k) {
  ThreadLists* l = thread.lists;
  if (l && k >= 2 && k <= kClasses && l->counts[k] < kBlocksPerClass &&
      l->keptBytes + roomOf(k) <= kMaxKeptBytes) {
    poisonKept(p);
    l->blocks[k][l->counts[k]++] = p;
    l->keptBytes += roomOf(k);
    return;
  }
  keepSlowly(p, k);
}

}  // namespace detail

// A block of at least `size` bytes: one this thread released, else a fresh one from malloc.
// Null when malloc fails.
inline void* takeBlock(std::size_t size) {
  using namespace detail;
  if (!kBuiltIn || size > kLargest) return std::malloc(size);
  const std::size_t k = classFor(size);
  void* p;
  if (ThreadLists* l = thread.lists; l && l->counts[k] > 0) {
    l->keptBytes -= roomOf(k);
    p = l->blocks[k][--l->counts[k]];
  } else {
    // The class's full room, so that the block can serve any size of the class later on.
    p = std::malloc(roomOf(k));
    if (!p) return nullptr;
  }
  openLent(p, size);
  return p;
}

// Takes back a block that any of malloc's functions returned: kept for reuse on this thread
// when its size class has room, else freed.
inline void giveBlock(void* p) {
  using namespace detail;
  if (p == nullptr) return;
  if (!kBuiltIn) return std::free(p);
  // A block has room for at least what was asked of malloc: its class is the largest whose
  // room fits in the block's, whichever function made it.
  keepOrFree(p, classWithin(malloc_usable_size(p)));
}

// Takes back a block that takeBlock made for `size` bytes. Its class follows from the size,
// so malloc is not asked for the block's room.
inline void giveSizedBlock(void* p, std::size_t size) {
  using namespace detail;
  if (p == nullptr || !kBuiltIn || size > kLargest) return giveBlock(p);
  keepOrFree(p, classFor(size));
}

// Frees the blocks the calling thread keeps.
void releaseThreadBlocks();

// Whether this process keeps released blocks: built in, and not switched off by
// OMBRIX_BLOCK_LISTS=off in its environment (read once, at the first release).
bool enabled();

// What the calling thread keeps: the blocks of the class that `size` falls in, and the room
// of all its kept blocks together.
std::size_t keptBlocksOfSize(std::size_t size);
std::size_t keptBytes();

}  // namespace ombrix::threadblocks
