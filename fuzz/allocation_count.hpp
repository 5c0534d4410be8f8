#pragma once
// Counts the bytes a fuzz target's own thread holds on the heap, through the sanitizer's
// allocation hooks, so that a target can check that what a reader keeps stays in proportion
// to its input. Include it in one translation unit of the target.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>

namespace fuzz_memory {

inline thread_local std::size_t live = 0;
inline thread_local std::size_t peak = 0;

inline void onMalloc(const volatile void*, std::size_t size) {
  live += size;
  peak = std::max(peak, live);
}

inline void onFree(const volatile void* p) {
  live -= std::min(live, __sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

inline const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);

// The most bytes held at once since it was made, beyond what was held then.
class PeakGrowth {
 public:
  PeakGrowth() : start_(live) { peak = live; }
  std::size_t bytes() const { return peak - start_; }

 private:
  std::size_t start_;
};

}  // namespace fuzz_memory
