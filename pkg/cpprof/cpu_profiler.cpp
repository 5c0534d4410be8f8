#include "pkg/cpprof/cpu_profiler.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "pkg/cpprof/code_ranges.hpp"
#include "pkg/cpprof/profile_builder.hpp"
#include "pkg/cpprof/safe_memory.hpp"
#include "pkg/cpprof/sample_ring.hpp"
#include "pkg/cpprof/stack_walk.hpp"
#include "pkg/cpprof/symbolizer.hpp"

namespace ombrix::cpprof {
namespace {

constexpr long kTimerIntervalMicros = 1'000'000 / kCpuSamplesPerSecond;

std::atomic<bool> sessionExists{false};
std::atomic<bool> sampling{false};
std::atomic<int> handlersRunning{0};
SampleRing ring;

// Where return addresses may point, and the program's own part of it (built with frame
// pointers); captured when a session starts, while no handler walks.
CodeRanges codeRanges;
CodeRanges programCode;

InterruptedAt interruptedRegisters(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return {static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]),
          static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]),
          static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP])};
#elif defined(__aarch64__)
  return {static_cast<std::uintptr_t>(uc->uc_mcontext.pc),
          static_cast<std::uintptr_t>(uc->uc_mcontext.regs[29]),
          static_cast<std::uintptr_t>(uc->uc_mcontext.sp)};
#else
#error "the CPU profiler knows the registers of x86-64 and AArch64 only"
#endif
}

// Runs on whichever thread was using the CPU when the timer expired. No allocation, no
// locks: the stack goes into a preallocated slot of the ring.
void onProfilingSignal(int, siginfo_t*, void* context) {
  handlersRunning.fetch_add(1);
  if (sampling.load() && context != nullptr) {
    std::uintptr_t stack[kMaxStackDepth];
    const auto depth =
        walkInterruptedStack(interruptedRegisters(context), programCode, codeRanges, stack);
    ring.push(std::span<const std::uintptr_t>(stack, depth));
  }
  handlersRunning.fetch_sub(1);
}

// The handler stays installed for the life of the process: a SIGPROF that is already on its
// way when profiling stops would otherwise meet the default action and end the process.
Result<void> installHandlerOnce() {
  static std::once_flag once;
  static int installError = 0;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onProfilingSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) installError = errno;
  });
  if (installError != 0) return std::unexpected(Error::fromErrno(installError));
  return {};
}

Result<void> setTimer(long intervalMicros) {
  itimerval t{};
  t.it_interval.tv_usec = intervalMicros;
  t.it_value.tv_usec = intervalMicros;
  if (setitimer(ITIMER_PROF, &t, nullptr) != 0) return std::unexpected(Error::fromErrno(errno));
  return {};
}

std::int64_t wallClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::size_t CpuProfileSession::StackHash::operator()(
    const std::vector<std::uintptr_t>& s) const noexcept {
  std::size_t h = s.size();
  for (auto pc : s) h = (h ^ pc) * 0x100000001b3ULL;
  return h;
}

CpuProfileSession::CpuProfileSession()
    : startWallNanos_(wallClockNanos()), start_(std::chrono::steady_clock::now()) {}

CpuProfileSession::~CpuProfileSession() {
  stopSampling();
  sessionExists.store(false, std::memory_order_release);
}

void CpuProfileSession::drain() {
  ring.drain([this](std::span<const std::uintptr_t> stack) {
    ++counts_[std::vector<std::uintptr_t>(stack.begin(), stack.end())];
    ++total_;
  });
}

void CpuProfileSession::stopSampling() {
  if (!sampling_) return;
  sampling_ = false;
  (void)setTimer(0);
  // Sequentially consistent on both sides: a handler either sees sampling off or is counted.
  sampling.store(false);
  while (handlersRunning.load() != 0) sched_yield();
  drain();
  ring.takeLost();
}

Profile CpuProfileSession::finish() {
  stopSampling();
  ProfileBuilder builder({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                         kCpuSamplingPeriodNanos, Symbolizer::global());
  for (const auto& [stack, count] : counts_) {
    builder.addStack(stack, {count, count * kCpuSamplingPeriodNanos}, /*leafIsExact=*/true);
  }
  Profile p = builder.build();
  p.timeNanos = startWallNanos_;
  p.durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
  return p;
}

bool cpuProfileRunning() {
  return sessionExists.load();
}

Result<std::unique_ptr<CpuProfileSession>> startCpuProfile() {
  bool expected = false;
  if (!sessionExists.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::unexpected(Error{kCpuProfilerBusy});
  }
  initSafeMemory();
  std::unique_ptr<CpuProfileSession> session(new CpuProfileSession);
  auto fail = [&](Error e) -> Result<std::unique_ptr<CpuProfileSession>> {
    session->sampling_ = false;
    session.reset();  // releases the process-wide slot
    return std::unexpected(std::move(e));
  };
  if (auto ok = installHandlerOnce(); !ok) return fail(ok.error());
  ring.drain([](std::span<const std::uintptr_t>) {});  // leftovers of an earlier run
  ring.takeLost();
  codeRanges.capture();  // libraries loaded since the last run count too
  programCode.captureProgram();
  sampling.store(true, std::memory_order_release);
  if (auto ok = setTimer(kTimerIntervalMicros); !ok) {
    sampling.store(false, std::memory_order_release);
    return fail(ok.error());
  }
  return session;
}

}  // namespace ombrix::cpprof
