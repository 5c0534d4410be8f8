#include "pkg/threadblocks/thread_blocks.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace ombrix::threadblocks {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(ThreadBlocks, TheListsAreOnWhereTheBuildFoundGlibc) {
  EXPECT_TRUE(kBuiltIn);
  EXPECT_TRUE(enabled());
}

// A block costs what malloc would take for the size asked: long-lived objects (each
// connection's) must not grow by the class they fall in. malloc's chunk for the size is freed
// first, so that a block of the same chunk size gets that very chunk back (malloc hands out
// a larger chunk now and then, when splitting one would leave too small a rest). A
// sanitizer's malloc gives exactly the bytes asked, so there a block only has to hold them.
TEST(ThreadBlocks, ABlockTakesNoMoreThanMallocWould) {
  releaseThreadBlocks();
  for (std::size_t size = 1; size <= 2100; ++size) {
    void* plain = std::malloc(size);
    const std::size_t plainRoom = malloc_usable_size(plain);
    std::free(plain);
    void* block = takeBlock(size);
    if (kSanitized) {
      EXPECT_GE(malloc_usable_size(block), size);
    } else {
      EXPECT_EQ(malloc_usable_size(block), plainRoom) << size;
    }
    giveBlock(block);
    releaseThreadBlocks();
  }
}

TEST(ThreadBlocks, EveryBlockHasRoomForItsSize) {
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

TEST(ThreadBlocks, ReleasedBlockServesAnySizeOfItsClass) {
  releaseThreadBlocks();
  void* p = takeBlock(100);
  giveSizedBlock(p, 100);
  void* same = takeBlock(97);  // 97..104 bytes share a class
  EXPECT_EQ(same, p);
  std::memset(same, 1, 97);
  giveBlock(same);
  void* other = takeBlock(105);
  EXPECT_NE(other, p);
  giveBlock(other);
  // Blocks made elsewhere (malloc of any size) are kept under the class their room fits.
  void* fromMalloc = std::malloc(300);
  const std::size_t room = roomOf(classWithin(malloc_usable_size(fromMalloc)));
  giveBlock(fromMalloc);
  void* again = takeBlock(room);
  EXPECT_EQ(again, fromMalloc);
  std::memset(again, 2, room);
  giveBlock(again);
  releaseThreadBlocks();
}

// operator delete with a size files the block under the class of that size without asking
// malloc; the block must then serve that class again, whatever it was taken from.
TEST(ThreadBlocks, SizedReleaseFilesTheBlockUnderItsSizesClass) {
  releaseThreadBlocks();
  for (std::size_t size : {1, 8, 9, 24, 100, 1000, 2039, 2040}) {
    void* p = takeBlock(size);
    giveSizedBlock(p, size);
    void* again = takeBlock(size);
    EXPECT_EQ(again, p) << size;
    EXPECT_GE(malloc_usable_size(again), size);
    giveSizedBlock(again, size);
    // The neighbouring class up does not get it.
    void* larger = takeBlock(roomOf(classFor(size)) + 1);
    EXPECT_NE(larger, p) << size;
    giveBlock(larger);
  }
  void* big = takeBlock(5000);  // past the classes: straight back to malloc
  giveSizedBlock(big, 5000);
  EXPECT_EQ(keptBlocksOfSize(5000), 0u);
  releaseThreadBlocks();
}

// Blocks made on one thread and released on another join the releasing thread's lists, one
// of every class; that thread then takes each back, and the counts go down to nothing. The
// releases name their sizes, as operator delete does for most blocks: an unsized one files
// a block by its chunk, which malloc sometimes makes larger than asked.
TEST(ThreadBlocks, BlocksOfEveryClassFreedAcrossThreadsAreReusedThere) {
  std::vector<void*> made;
  std::thread maker([&] {
    for (std::size_t k = 2; k <= kClasses; ++k) made.push_back(takeBlock(roomOf(k)));
  });
  maker.join();
  std::thread user([&] {
    for (std::size_t k = 2; k <= kClasses; ++k) giveSizedBlock(made[k - 2], roomOf(k));
    std::size_t expectedBytes = 0;
    for (std::size_t k = 2; k <= kClasses; ++k) {
      EXPECT_EQ(keptBlocksOfSize(roomOf(k)), 1u) << k;
      expectedBytes += roomOf(k);
    }
    EXPECT_EQ(keptBytes(), expectedBytes);
    for (std::size_t k = 2; k <= kClasses; ++k) {
      void* p = takeBlock(roomOf(k));
      EXPECT_EQ(p, made[k - 2]) << k;
      std::memset(p, static_cast<int>(k), roomOf(k));
      EXPECT_EQ(keptBlocksOfSize(roomOf(k)), 0u) << k;
    }
    EXPECT_EQ(keptBytes(), 0u);
    for (void* p : made) giveBlock(p);
  });  // its exit frees what it keeps
  user.join();
}

TEST(ThreadBlocks, AFullClassFreesTheRestAndLeavesOtherClassesIntact) {
  releaseThreadBlocks();
  void* neighbour = takeBlock(192);  // a class near the one filled below
  giveBlock(neighbour);
  std::vector<void*> many;
  for (int i = 0; i < 500; ++i) many.push_back(takeBlock(128));
  for (void* p : many) giveBlock(p);
  EXPECT_EQ(keptBlocksOfSize(128), kBlocksPerClass);
  void* sameClassAsNeighbour = takeBlock(190);
  EXPECT_EQ(sameClassAsNeighbour, neighbour);
  giveBlock(sameClassAsNeighbour);
  std::vector<void*> again;
  for (int i = 0; i < 500; ++i) {
    again.push_back(takeBlock(128));
    std::memset(again.back(), i, 128);
  }
  for (void* p : again) giveBlock(p);
  releaseThreadBlocks();
  EXPECT_EQ(keptBytes(), 0u);
}

// A thread keeps at most kMaxKeptBytes: the largest classes filled one after the other reach
// it before their block counts do.
TEST(ThreadBlocks, AThreadKeepsNoMoreThanItsByteLimit) {
  releaseThreadBlocks();
  std::vector<void*> blocks;
  for (std::size_t k = kClasses; k > kClasses - 4; --k)
    for (int i = 0; i < kBlocksPerClass; ++i) blocks.push_back(takeBlock(roomOf(k)));
  for (std::size_t i = 0; i < blocks.size(); ++i)
    giveSizedBlock(blocks[i], roomOf(kClasses - i / kBlocksPerClass));
  EXPECT_LE(keptBytes(), kMaxKeptBytes);
  EXPECT_GT(keptBytes() + roomOf(kClasses - 3), kMaxKeptBytes);
  EXPECT_EQ(keptBlocksOfSize(roomOf(kClasses)), kBlocksPerClass);
  EXPECT_LT(keptBlocksOfSize(roomOf(kClasses - 3)), kBlocksPerClass);
  releaseThreadBlocks();
}

// The switch is read once per process: the child is a new process of this test binary,
// started with the variable set.
TEST(ThreadBlocksDeathTest, OffInTheEnvironmentKeepsNoBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("OMBRIX_BLOCK_LISTS", "off", 1);
  EXPECT_EXIT(
      {
        void* p = takeBlock(100);
        giveBlock(p);
        const bool keptNone = !enabled() && keptBytes() == 0 && keptBlocksOfSize(100) == 0;
        std::_Exit(keptNone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("OMBRIX_BLOCK_LISTS");
  EXPECT_TRUE(enabled());  // this process read the switch before it was set
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block is poisoned, and a lent one past the bytes asked: AddressSanitizer reports a
// use after release or a read past the end as it would for malloc's own blocks.
TEST(ThreadBlocksDeathTest, AddressSanitizerSeesThroughTheLists) {
  releaseThreadBlocks();
  auto* released = static_cast<volatile char*>(takeBlock(100));
  released[0] = 1;
  giveSizedBlock(const_cast<char*>(released), 100);
  ASSERT_EQ(keptBlocksOfSize(100), 1u);  // kept, not freed: malloc alone would not see it
  EXPECT_DEATH((void)released[0], "AddressSanitizer: use-after-poison");
  auto* lent = static_cast<volatile char*>(takeBlock(97));
  ASSERT_EQ(lent, released);  // the same block again, room for 104 bytes
  lent[96] = 1;
  // The byte after the asked ones shares its 8-byte granule with them: reported by the
  // granule's state, as a read past the block.
  EXPECT_DEATH((void)lent[97], "AddressSanitizer: heap-buffer-overflow");
  giveBlock(const_cast<char*>(lent));
  releaseThreadBlocks();
}
#endif

}  // namespace
}  // namespace ombrix::threadblocks
