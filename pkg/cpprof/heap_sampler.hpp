#pragma once
// Sampled allocation profiling of the program's own allocations. The global operator new
// and delete are replaced (in heap_sampler.cpp): about one allocation per kHeapSamplingRate
// bytes allocated, on average, has its stack recorded, and its later release is noticed, so
// the records give both all allocations made so far and the ones still live.
#include <cstdint>
#include <vector>

#include "pkg/cpprof/stack_walk.hpp"

namespace ombrix::cpprof {

inline constexpr std::int64_t kHeapSamplingRate = 512 * 1024;

// The sampled allocations of one stack, as counted (not yet scaled to estimates).
struct HeapRecord {
  std::vector<std::uintptr_t> stack;  // return addresses, innermost first
  std::int64_t allocObjects = 0;
  std::int64_t allocBytes = 0;
  std::int64_t freeObjects = 0;
  std::int64_t freeBytes = 0;
};

std::vector<HeapRecord> heapRecords();
std::size_t heapRecordCount();

// The operator new calls the calling thread has made since it started (failed ones too),
// whatever their size or alignment. A thread-local count: a test that serves on one I/O
// thread reads it there, before and after a request, to count the request's allocations.
std::uint64_t allocationsOnThisThread();

// Gives memory that the allocator holds but nobody uses back to the system: what this
// program means by a full garbage collection.
void releaseFreeMemory();

}  // namespace ombrix::cpprof
