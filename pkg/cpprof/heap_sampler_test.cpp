/*
 * Allocates 64 MiB in small blocks and checks what the replaced operators recorded. Two noinline
 * helpers give the allocations a function name of their own, and recordsNaming adds up the heap
 * records whose stacks contain that name. Totals taken before and after a release are then
 * compared. Allocations made elsewhere in the process stay out of the sums because their stacks
 * lack the name.
 */
#include "pkg/cpprof/heap_sampler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "pkg/cpprof/symbolizer.hpp"

namespace ombrix::cpprof {
namespace {

constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kBlocks = 16384;  // 64 MiB: about 128 samples expected

using Blocks = std::vector<std::unique_ptr<char[]>>;

__attribute__((noinline)) void allocateManyBlocks(Blocks& blocks) {
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.emplace_back(new char[kBlockSize]);
  // The compiler must assume that this reads memory, so the stores made by the loop cannot be
  // dropped.
  asm volatile("" ::: "memory");
}

// The allocation happens inside the C++ library, which has no frame pointers: the stack
// must still reach this function.
__attribute__((noinline)) void reserveStrings(std::vector<std::string>& strings) {
  // 4096 strings of 16384 bytes each, again 64 MiB in total.
  for (std::size_t i = 0; i < kBlocks / 4; ++i) strings.emplace_back().reserve(4 * kBlockSize);
  asm volatile("" ::: "memory");
}

bool stackNames(const HeapRecord& r, const std::string& needle) {
  for (auto pc : r.stack) {
    // A return address points just past its call, so one byte less falls inside the calling
    // function even when the call is its last instruction.
    auto s = Symbolizer::global().lookup(pc - 1);
    if (s && s->name.find(needle) != std::string::npos) return true;
  }
  return false;
}

HeapRecord recordsNaming(const std::string& needle) {
  HeapRecord sum;
  for (const auto& r : heapRecords()) {
    if (!stackNames(r, needle)) continue;
    sum.allocObjects += r.allocObjects;
    sum.allocBytes += r.allocBytes;
    sum.freeObjects += r.freeObjects;
    sum.freeBytes += r.freeBytes;
  }
  return sum;
}

TEST(HeapSampler, RecordsWhereMemoryWasAllocatedAndWhenItIsReleased) {
  Blocks blocks;
  // Growing the vector inside allocateManyBlocks would add samples of other sizes under its name
  // and break the exact byte check below.
  blocks.reserve(kBlocks);
  allocateManyBlocks(blocks);
  const auto live = recordsNaming("allocateManyBlocks");
  // Sampling is random; with ~128 expected samples, fewer than 16 would be a broken sampler.
  EXPECT_GE(live.allocObjects, 16);
  EXPECT_EQ(live.allocBytes, live.allocObjects * static_cast<std::int64_t>(kBlockSize));
  EXPECT_EQ(live.freeObjects, 0);
  EXPECT_GE(heapRecordCount(), 1u);

  // Destroys the blocks but keeps the vector's own array.
  blocks.clear();
  const auto freed = recordsNaming("allocateManyBlocks");
  EXPECT_EQ(freed.allocObjects, live.allocObjects);
  EXPECT_EQ(freed.freeObjects, freed.allocObjects);
  EXPECT_EQ(freed.freeBytes, freed.allocBytes);
}

TEST(HeapSampler, SeesCallersOfLibraryCodeThatAllocates) {
  std::vector<std::string> strings;
  strings.reserve(kBlocks / 4);
  reserveStrings(strings);
  EXPECT_GE(recordsNaming("reserveStrings").allocObjects, 16);
}

TEST(HeapSampler, ReplacementOperatorsHonourAlignmentAndNothrow) {
  struct alignas(256) Wide {
    char bytes[256];
  };
  // An alignment of 256 exceeds what plain operator new promises, so this goes through the aligned
  // overload.
  auto wide = std::make_unique<Wide>();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 256, 0u);
  auto* p = new (std::nothrow) int(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
  delete p;
  releaseFreeMemory();
}

}  // namespace
}  // namespace ombrix::cpprof
