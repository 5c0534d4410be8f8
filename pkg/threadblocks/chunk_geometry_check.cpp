// Run at configure time: exits 0 when the C library is glibc and its malloc gives every size
// the lists serve exactly the room chunk_geometry.hpp computes for it.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/threadblocks/chunk_geometry.hpp"

#if !defined(__GLIBC__)
#error "the block lists assume glibc's malloc"
#endif

int main() {
  using namespace ombrix::threadblocks;
  for (std::size_t size = 1; size <= kLargest; ++size) {
    void* p = std::malloc(size);
    const std::size_t usable = malloc_usable_size(p);
    std::free(p);
    if (usable != roomOf(classFor(size))) {
      std::printf("malloc(%zu) has room for %zu bytes, not %zu\n", size, usable,
                  roomOf(classFor(size)));
      return 1;
    }
  }
  return 0;
}
