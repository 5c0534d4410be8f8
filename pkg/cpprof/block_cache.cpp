#include "pkg/cpprof/block_cache.hpp"

#include <algorithm>
#include <iterator>

namespace ombrix::cpprof {
namespace blocks {

constinit thread_local ThreadState thread{};

namespace {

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

void keepSlowly(void* p, std::size_t k) {
  // Only the thread's first release of a block the lists could hold sets them up; the lists
  // then take it or refuse it, and a refusal lands here again, with lists, and is freed.
  if (!thread.lists && k >= 2 && k <= kClasses && keptLists()) return keepOrFree(p, k);
  std::free(p);
}

}  // namespace blocks

void releaseThreadBlocks() {
  if (blocks::thread.lists) blocks::freeAll(*blocks::thread.lists);
}

}  // namespace ombrix::cpprof
