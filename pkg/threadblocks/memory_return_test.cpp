#include "pkg/threadblocks/memory_return.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ombrix::threadblocks {
namespace {

// Bounds the wait for the trimming thread, so that a broken one fails instead of hanging.
constexpr auto kPatience = std::chrono::seconds(20);

bool waitForTrimsPast(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (trimsDone() <= count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// 16 MiB freed in blocks too large for the lists and too small for their own mappings: the
// heaps are trimmed without anyone asking, and again after the next such burst.
TEST(MemoryReturn, BurstsOfLargeReleasesTrimTheHeaps) {
  startReturningMemory();
  for (int burst = 0; burst < 2; ++burst) {
    const std::size_t before = trimsDone();
    std::vector<void*> blocks;
    for (int i = 0; i < 4096; ++i) blocks.push_back(takeBlock(4096));
    for (void* p : blocks) giveBlock(p);
    EXPECT_TRUE(waitForTrimsPast(before)) << "burst " << burst;
  }
}

}  // namespace
}  // namespace ombrix::threadblocks
