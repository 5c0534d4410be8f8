#include "pkg/cpprof/cpu_profiler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "pkg/cpprof/gzip.hpp"
#include "pkg/cpprof/profile_codec.hpp"

namespace ombrix::cpprof {
namespace {

constexpr std::int64_t kWantedSamples = 100;
constexpr int kMaxRounds = 3000;  // a bound, so a broken profiler fails instead of hanging

std::atomic<bool> keepSpinning{true};
std::atomic<std::uint64_t> sink{0};

__attribute__((noinline)) void spinInHotLoop() {
  std::uint64_t x = 1;
  while (keepSpinning.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    sink.store(x, std::memory_order_relaxed);
  }
}

std::int64_t totalSamples(const Profile& p) {
  std::int64_t n = 0;
  for (const auto& s : p.samples) n += s.values.at(0);
  return n;
}

// Samples whose stack holds a function whose name contains `needle`.
std::int64_t samplesNaming(const Profile& p, const std::string& needle) {
  std::map<std::uint64_t, std::string> fn;
  for (const auto& f : p.functions) fn[f.id] = f.name;
  std::map<std::uint64_t, const Location*> loc;
  for (const auto& l : p.locations) loc[l.id] = &l;
  std::int64_t n = 0;
  for (const auto& s : p.samples) {
    bool hit = false;
    for (auto id : s.locationIds) {
      for (const auto& line : loc.at(id)->lines)
        hit |= fn.at(line.functionId).find(needle) != std::string::npos;
    }
    if (hit) n += s.values.at(0);
  }
  return n;
}

// Calls into the C library as fast as it can: the library's system-call wrappers keep no
// frame pointer, so a sample taken inside one must find this function by its return address.
__attribute__((noinline)) void spinInSystemCalls() {
  while (keepSpinning.load(std::memory_order_relaxed)) {
    sink.fetch_add(static_cast<std::uint64_t>(getppid()), std::memory_order_relaxed);
  }
}

// Profiles while one thread runs spin; collects until enough samples have arrived (the count,
// not the clock, ends the wait) and checks on the way that a second session is refused.
Profile profileWhileSpinning(void (*spin)()) {
  keepSpinning = true;
  std::thread spinner(spin);
  auto session = startCpuProfile();
  EXPECT_TRUE(session) << session.error().text;
  Profile p;
  if (session) {
    for (int round = 0; round < kMaxRounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      (*session)->drain();
      if (round % 50 == 49) {
        auto partial = startCpuProfile();  // still busy while the session lives
        EXPECT_FALSE(partial);
        if (!partial) {
          EXPECT_EQ(partial.error().text, "cpu profiling already in use");
        }
      }
      if ((*session)->samplesSoFar() >= kWantedSamples) break;
    }
    p = (*session)->finish();
  }
  keepSpinning = false;
  spinner.join();
  return p;
}

TEST(CpuProfiler, AttributesSamplesToTheSpinningFunction) {
  const Profile p = profileWhileSpinning(spinInHotLoop);

  ASSERT_GE(totalSamples(p), kWantedSamples);
  EXPECT_GT(samplesNaming(p, "spinInHotLoop"), totalSamples(p) / 2);
  EXPECT_EQ(p.sampleTypes, (std::vector<ValueType>{{"samples", "count"}, {"cpu", "nanoseconds"}}));
  EXPECT_EQ(p.periodType, (ValueType{"cpu", "nanoseconds"}));
  EXPECT_EQ(p.period, 10'000'000);
  EXPECT_GT(p.timeNanos, 0);
  EXPECT_GT(p.durationNanos, 0);
  for (const auto& s : p.samples) EXPECT_EQ(s.values[1], s.values[0] * 10'000'000);
  ASSERT_TRUE(validateProfile(p));
  EXPECT_FALSE(p.mappings.empty());

  auto z = gzipCompress(encodeProfile(p));
  ASSERT_TRUE(z);
  auto back = decodeProfile(*gzipDecompress(*z, 1 << 26));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(CpuProfiler, FindsTheCallerOfALibraryFunctionWithoutFramePointers) {
  const Profile p = profileWhileSpinning(spinInSystemCalls);
  ASSERT_GE(totalSamples(p), kWantedSamples);
  EXPECT_GT(samplesNaming(p, "spinInSystemCalls"), totalSamples(p) / 2);
  ASSERT_TRUE(validateProfile(p));
}

TEST(CpuProfiler, OneSessionAtATimeAndFreeAgainAfterwards) {
  auto first = startCpuProfile();
  ASSERT_TRUE(first);
  auto second = startCpuProfile();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, kCpuProfilerBusy);
  first->reset();  // dropping a session without finishing also frees the profiler
  auto third = startCpuProfile();
  ASSERT_TRUE(third) << third.error().text;
  const Profile p = (*third)->finish();
  EXPECT_TRUE(validateProfile(p));
}

}  // namespace
}  // namespace ombrix::cpprof
