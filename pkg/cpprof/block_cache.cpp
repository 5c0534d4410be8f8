#include "pkg/cpprof/block_cache.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace ombrix::cpprof {
namespace {

// malloc hands out chunks in steps of 16 bytes, 8 of which it keeps for itself: class k
// holds the blocks with room for 16k - 8 bytes, which is what malloc makes for any request
// of that class. Asking for the class's full room costs no memory over the exact size, which
// matters for what lives long (each connection's objects).
constexpr std::size_t kStep = 16;
constexpr std::size_t kOverhead = 8;
constexpr std::size_t kClasses = 128;  // room for up to 2 KiB - 8
constexpr std::size_t kLargest = kClasses * kStep - kOverhead;
constexpr std::uint16_t kBlocksPerClass = 64;
constexpr std::size_t kMaxKeptBytes = 256 * 1024;

constexpr std::size_t roomOf(std::size_t k) {
  return k * kStep - kOverhead;
}

// The sanitizers find use after free only in blocks that go back to their allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

enum class ListsState : std::uint8_t { unused, kept, gone };

// The blocks' addresses are kept here, not linked through the blocks: taking one reads no
// freed memory. About 66 KiB a thread, from malloc at the thread's first release and never
// cleared as a whole: only the pages of the size classes in use get touched. (As thread
// storage it was cleared at every thread's start, and fresh pages cost a fault each.)
struct ThreadLists {
  void* blocks[kClasses + 1][kBlocksPerClass];
  std::uint16_t counts[kClasses + 1];
  std::size_t keptBytes;
};

// Plain data, so that it needs no construction and outlives every destructor of its thread;
// `gone` sends the releases made after the thread's clean-up straight to free.
struct ThreadState {
  ThreadLists* lists;
  ListsState state;
};
constinit thread_local ThreadState thread{};

void freeAll(ThreadLists& l) {
  for (std::size_t k = 2; k <= kClasses; ++k) {
    while (l.counts[k] > 0) std::free(l.blocks[k][--l.counts[k]]);
  }
  l.keptBytes = 0;
}

struct ThreadExit {
  ~ThreadExit() {
    if (thread.lists) {
      freeAll(*thread.lists);
      std::free(thread.lists);
      thread.lists = nullptr;
    }
    thread.state = ListsState::gone;
  }
};

// The lists of a thread that keeps blocks; the first release on a thread sets them up and
// registers the clean-up at its exit. Null when the thread keeps none (any more).
ThreadLists* keptLists() {
  if (thread.state == ListsState::kept) return thread.lists;
  if (thread.state == ListsState::gone) return nullptr;
  auto* l = static_cast<ThreadLists*>(std::malloc(sizeof(ThreadLists)));
  if (!l) return nullptr;
  std::fill(std::begin(l->counts), std::end(l->counts), std::uint16_t{0});
  l->keptBytes = 0;
  thread.lists = l;
  static thread_local ThreadExit atExit;
  (void)atExit;
  thread.state = ListsState::kept;
  return l;
}

}  // namespace

void* takeBlock(std::size_t size) {
  if (!kKeepBlocks || size > kLargest) return std::malloc(size);
  std::size_t k = std::max<std::size_t>(2, (size + kOverhead + kStep - 1) / kStep);
  if (ThreadLists* l = thread.lists; l && l->counts[k] > 0) {
    l->keptBytes -= roomOf(k);
    return l->blocks[k][--l->counts[k]];
  }
  // The class's full room, so that the block can serve any size of the class later on.
  return std::malloc(roomOf(k));
}

void giveBlock(void* p) {
  if (p == nullptr) return;
  if (!kKeepBlocks) return std::free(p);
  // A block has room for at least what was asked of malloc: its class is the largest whose
  // room fits in the block's, whichever function made it.
  std::size_t k = (malloc_usable_size(p) + kOverhead) / kStep;
  if (k < 2 || k > kClasses) return std::free(p);
  ThreadLists* l = keptLists();
  if (!l || l->counts[k] == kBlocksPerClass || l->keptBytes + roomOf(k) > kMaxKeptBytes)
    return std::free(p);
  l->blocks[k][l->counts[k]++] = p;
  l->keptBytes += roomOf(k);
}

void releaseThreadBlocks() {
  if (thread.lists) freeAll(*thread.lists);
}

}  // namespace ombrix::cpprof
