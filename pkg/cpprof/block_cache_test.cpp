#include "pkg/cpprof/block_cache.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

namespace ombrix::cpprof {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKept = false;  // the sanitizers' builds hand every block back to malloc
#else
constexpr bool kKept = true;
#endif

// A block costs what malloc would take for the size asked: long-lived objects (each
// connection's) must not grow by the class they fall in.
TEST(BlockCache, ABlockTakesNoMoreThanMallocWould) {
  releaseThreadBlocks();
  for (std::size_t size = 1; size <= 2100; ++size) {
    void* plain = std::malloc(size);
    void* block = takeBlock(size);
    EXPECT_EQ(malloc_usable_size(block), malloc_usable_size(plain)) << size;
    std::free(plain);
    giveBlock(block);
    releaseThreadBlocks();
  }
}

TEST(BlockCache, EveryBlockHasRoomForItsSize) {
  for (std::size_t size : {0, 1, 63, 64, 65, 1000, 2047, 2048, 2049, 5000}) {
    void* p = takeBlock(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_GE(malloc_usable_size(p), size);
    std::memset(p, 0xab, size);
    giveBlock(p);
    void* again = takeBlock(size);  // the same block or another: still big enough
    EXPECT_GE(malloc_usable_size(again), size);
    std::memset(again, 0xcd, size);
    giveBlock(again);
  }
}

// Only where blocks are kept: the sanitizers' builds hand every block back to malloc.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(BlockCache, ReleasedBlockServesAnySizeOfItsClass) {
  releaseThreadBlocks();
  void* p = takeBlock(100);
  giveBlock(p);
  EXPECT_EQ(takeBlock(97), p);  // 97..104 bytes share a class
  giveBlock(p);
  void* other = takeBlock(105);
  EXPECT_NE(other, p);
  giveBlock(other);
  // Blocks made elsewhere (malloc of any size) are kept under the class their room fits.
  void* fromMalloc = std::malloc(300);
  giveBlock(fromMalloc);
  EXPECT_EQ(takeBlock(malloc_usable_size(fromMalloc)), fromMalloc);
  giveBlock(fromMalloc);
  releaseThreadBlocks();
}

// operator delete with a size files the block under the class of that size without asking
// malloc; the block must then serve that class again, whatever it was taken from.
TEST(BlockCache, SizedReleaseFilesTheBlockUnderItsSizesClass) {
  releaseThreadBlocks();
  for (std::size_t size : {1, 8, 9, 24, 100, 1000, 2039, 2040}) {
    void* p = takeBlock(size);
    giveSizedBlock(p, size);
    void* again = takeBlock(size);
    EXPECT_EQ(again, p) << size;
    EXPECT_GE(malloc_usable_size(again), size);
    giveSizedBlock(again, size);
    // The neighbouring class up does not get it.
    void* larger = takeBlock(blocks::roomOf(blocks::classFor(size)) + 1);
    EXPECT_NE(larger, p) << size;
    giveBlock(larger);
  }
  void* big = takeBlock(5000);  // past the classes: straight back to malloc
  giveSizedBlock(big, 5000);
  releaseThreadBlocks();
}
#endif

TEST(BlockCache, AFullClassFreesTheRestAndLeavesOtherClassesIntact) {
  releaseThreadBlocks();
  void* neighbour = takeBlock(192);  // a class near the one filled below
  giveBlock(neighbour);
  std::vector<void*> many;
  for (int i = 0; i < 500; ++i) many.push_back(takeBlock(128));
  for (void* p : many) giveBlock(p);
  void* sameClassAsNeighbour = takeBlock(190);
  if (kKept) {
    EXPECT_EQ(sameClassAsNeighbour, neighbour);
  }
  giveBlock(sameClassAsNeighbour);
  std::vector<void*> again;
  for (int i = 0; i < 500; ++i) {
    again.push_back(takeBlock(128));
    std::memset(again.back(), i, 128);
  }
  for (void* p : again) giveBlock(p);
  releaseThreadBlocks();
}

TEST(BlockCache, BlocksMoveBetweenThreads) {
  std::vector<void*> made;
  std::thread maker([&] {
    for (int i = 0; i < 10; ++i) made.push_back(takeBlock(1000));
  });
  maker.join();
  std::thread user([&] {
    for (void* p : made) giveBlock(p);
    void* reused = takeBlock(1000);
    if (kKept) {
      EXPECT_EQ(reused, made.back());
    }
    std::memset(reused, 1, 1000);
    giveBlock(reused);
  });  // its exit frees what it keeps
  user.join();
}

}  // namespace
}  // namespace ombrix::cpprof
