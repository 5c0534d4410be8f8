#pragma once
// The processor profiler: SIGPROF at 100 Hz of the process's CPU time, all threads together.
// The handler records the interrupted stack into a preallocated ring; the profiling session
// drains the ring now and then and, when finished, builds the profile.
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkg/cpprof/profile.hpp"
#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {

inline constexpr int kCpuSamplesPerSecond = 100;
inline constexpr std::int64_t kCpuSamplingPeriodNanos = 1'000'000'000 / kCpuSamplesPerSecond;
inline constexpr char kCpuProfilerBusy[] = "cpu profiling already in use";

// One profiling run. Only one exists at a time in the process; destroying it stops sampling.
class CpuProfileSession {
 public:
  ~CpuProfileSession();
  CpuProfileSession(const CpuProfileSession&) = delete;
  CpuProfileSession& operator=(const CpuProfileSession&) = delete;

  // Moves captured samples out of the signal handler's ring. Call at least every few
  // seconds while profiling so the ring does not overflow.
  void drain();
  // Samples drained so far.
  std::int64_t samplesSoFar() const { return total_; }
  // Stops sampling and builds the profile: samples/count and cpu/nanoseconds.
  Profile finish();

 private:
  friend Result<std::unique_ptr<CpuProfileSession>> startCpuProfile();

  CpuProfileSession();
  void stopSampling();

  struct StackHash {
    std::size_t operator()(const std::vector<std::uintptr_t>& s) const noexcept;
  };
  std::unordered_map<std::vector<std::uintptr_t>, std::int64_t, StackHash> counts_;
  std::int64_t total_ = 0;
  std::int64_t startWallNanos_;
  std::chrono::steady_clock::time_point start_;
  bool sampling_ = true;
};

// Starts sampling, or fails with kCpuProfilerBusy while another session exists, or with the
// system's text when the timer cannot be set.
Result<std::unique_ptr<CpuProfileSession>> startCpuProfile();

// Whether a session exists right now.
bool cpuProfileRunning();

}  // namespace ombrix::cpprof
