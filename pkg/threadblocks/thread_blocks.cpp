#include "pkg/threadblocks/thread_blocks.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "pkg/threadblocks/memory_return.hpp"

namespace ombrix::threadblocks {
namespace detail {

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
    thread.state = ListsState::none;
  }
};

// The lists of a thread that keeps blocks; the first release on a thread sets them up and
// registers the clean-up at its exit. Null when the thread keeps none (any more).
ThreadLists* keptLists() {
  if (thread.state == ListsState::kept) return thread.lists;
  if (thread.state == ListsState::none) return nullptr;
  if (!enabled()) {
    thread.state = ListsState::none;
    return nullptr;
  }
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

// Read at the process's first release, before any thread of its own has started.
bool switchedOffByEnvironment() {
  const char* v = std::getenv("OMBRIX_BLOCK_LISTS");
  return v != nullptr && std::strcmp(v, "off") == 0;
}

}  // namespace

void keepSlowly(void* p, std::size_t k) {
  // Only the thread's first release of a block the lists could hold sets them up; the lists
  // then take it or refuse it, and a refusal lands here again, with lists, and is freed.
  if (!thread.lists && k >= 2 && k <= kClasses && keptLists()) return keepOrFree(p, k);
  noteFreed(roomOf(k));
  std::free(p);
}

}  // namespace detail

bool enabled() {
  if constexpr (!kBuiltIn) return false;
  static const bool on = !detail::switchedOffByEnvironment();
  return on;
}

void releaseThreadBlocks() {
  if (detail::thread.lists) detail::freeAll(*detail::thread.lists);
}

std::size_t keptBlocksOfSize(std::size_t size) {
  const detail::ThreadLists* l = detail::thread.lists;
  if (!l || size > kLargest) return 0;
  return l->counts[classFor(size)];
}

std::size_t keptBytes() {
  const detail::ThreadLists* l = detail::thread.lists;
  return l ? l->keptBytes : 0;
}

}  // namespace ombrix::threadblocks
