#include "io_threads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

namespace ombrix::httpserver {
namespace {

TEST(IoThreads, ThreadsLeaveHalfOfTheSpareDescriptorsToConnections) {
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t wanted, limit, open, threads;
  } cases[] = {
      {14, 1024, 10, 14},    // plenty: one per CPU
      {14, 48, 8, 5},        // 40 spare: 20 for the threads, four each
      {14, 48, 47, 1},       // almost none spare: the first thread still serves
      {14, 48, 60, 1},       // more open than the limit (it was lowered meanwhile)
      {2, kNoLimit, 3, 2},   // no limit at all
      {1, 1 << 20, 100, 1},  // never more than asked for
  };
  for (const Case& c : cases)
    EXPECT_EQ(threadsWithinDescriptors(c.wanted, {c.limit, c.open}), c.threads)
        << c.wanted << " wanted, limit " << c.limit << ", " << c.open << " open";
}

TEST(IoThreads, TheRoomSeesADescriptorOpenedNow) {
  DescriptorRoom before = descriptorRoom();
  int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  DescriptorRoom after = descriptorRoom();
  ::close(fd);
  EXPECT_EQ(after.open, before.open + 1);
  EXPECT_GT(after.limit, after.open);
}

}  // namespace
}  // namespace ombrix::httpserver
