#include "pkg/cpprof/block_cache.hpp"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>

namespace ombrix::cpprof {
namespace {

constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = 32;  // blocks up to 2 KiB
constexpr std::uint16_t kBlocksPerClass = 64;
constexpr std::size_t kMaxKeptBytes = 256 * 1024;

// The sanitizers find use after free only in blocks that go back to their allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

enum class ListsState : std::uint8_t { unused, kept, gone };

// Plain data, so that it needs no construction and outlives every destructor of its thread;
// `gone` sends the releases made after the thread's clean-up straight to free. The blocks'
// addresses are kept here, not linked through the blocks: taking one reads no freed memory.
struct ThreadLists {
  void* blocks[kClasses + 1][kBlocksPerClass];
  std::uint16_t counts[kClasses + 1];
  std::size_t keptBytes;
  ListsState state;
};
constinit thread_local ThreadLists lists{};

void freeAll(ThreadLists& l) {
  for (std::size_t k = 1; k <= kClasses; ++k) {
    while (l.counts[k] > 0) std::free(l.blocks[k][--l.counts[k]]);
  }
  l.keptBytes = 0;
}

struct ThreadExit {
  ~ThreadExit() {
    freeAll(lists);
    lists.state = ListsState::gone;
  }
};

// The first release on a thread registers the clean-up at its exit.
bool keeping(ThreadLists& l) {
  if (l.state == ListsState::kept) return true;
  if (l.state == ListsState::gone) return false;
  static thread_local ThreadExit atExit;
  (void)atExit;
  l.state = ListsState::kept;
  return true;
}

}  // namespace

void* takeBlock(std::size_t size) {
  if (!kKeepBlocks || size > kClasses * kClassBytes) return std::malloc(size);
  std::size_t k = size == 0 ? 1 : (size + kClassBytes - 1) / kClassBytes;
  ThreadLists& l = lists;
  if (l.counts[k] > 0) {
    l.keptBytes -= k * kClassBytes;
    return l.blocks[k][--l.counts[k]];
  }
  // Rounded up to its class, so that the block can serve any size of the class later on.
  return std::malloc(k * kClassBytes);
}

void giveBlock(void* p) {
  if (p == nullptr) return;
  if (!kKeepBlocks) return std::free(p);
  // A block malloc made for n bytes has room for at least n: its class is the largest whose
  // size fits in that room, whichever function made it.
  std::size_t k = malloc_usable_size(p) / kClassBytes;
  ThreadLists& l = lists;
  if (k == 0 || k > kClasses || l.counts[k] == kBlocksPerClass ||
      l.keptBytes + k * kClassBytes > kMaxKeptBytes || !keeping(l))
    return std::free(p);
  l.blocks[k][l.counts[k]++] = p;
  l.keptBytes += k * kClassBytes;
}

void releaseThreadBlocks() {
  freeAll(lists);
}

}  // namespace ombrix::cpprof
