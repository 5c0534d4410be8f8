#include "pkg/threadblocks/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace ombrix::threadblocks {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;
constexpr std::size_t kTrimTail = 1024 * 1024;
constexpr int kKeptHeapTop = 1024 * 1024;
// A burst of closes takes a few milliseconds; trimming in its middle would leave the rest.
constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr auto kTrimGap = std::chrono::seconds(1);

std::atomic<bool> running{false};
std::atomic<std::size_t> freedSinceTrim{0};
std::atomic<int> trimWanted{0};  // an int: waiting on it is a plain futex wait
std::atomic<std::size_t> trims{0};

void trim() {
  // Cleared before the count, so that a report crossing the threshold meanwhile asks for
  // the next trim rather than being lost.
  trimWanted.store(0);
  freedSinceTrim.store(0);
  ::malloc_trim(0);
  trims.fetch_add(1);
}

[[noreturn]] void trimWhenWanted() {
  for (;;) {
    trimWanted.wait(0);
    std::this_thread::sleep_for(kQuiet);
    // A burst's frees can go on past its trim; what they leave is trimmed a second later,
    // and again, until a second passes with less than kTrimTail freed.
    do {
      trim();
      std::this_thread::sleep_for(kTrimGap);
    } while (trimWanted.load() != 0 || freedSinceTrim.load() >= kTrimTail);
  }
}

}  // namespace

void startReturningMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Left to itself malloc raises the mmap threshold after the first large free, and a
    // burst of large heads would then stay in the heap after their peers left.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(detail::kLargeBlock));
    // Setting that threshold also fixes the free space a heap keeps at its top. A listing's
    // memory is taken on a blocking-work thread and freed on the I/O thread; with the
    // default the working thread's heap gave its pages back after every listing and faulted
    // them in again for the next one.
    ::mallopt(M_TRIM_THRESHOLD, kKeptHeapTop);
    std::thread(trimWhenWanted).detach();
    running.store(true);
  });
}

std::size_t trimsDone() {
  return trims.load();
}

namespace detail {

void reportFreed(std::size_t bytes) {
  if (!running.load(std::memory_order_relaxed)) return;
  if (freedSinceTrim.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
  if (trimWanted.exchange(1) == 0) trimWanted.notify_one();
}

}  // namespace detail
}  // namespace ombrix::threadblocks
