/*
 * Turns recorded thread-creation stacks into a profile or a text listing, and produces contention
 * reports that hold no samples. Both thread-creation functions go through countStacks, which
 * counts afresh on each call, so a profile and a text made one after the other may differ. A
 * profile's wall-clock time is set after the build.
 */
#include "pkg/cpprof/count_profiles.hpp"

#include <chrono>
#include <map>

#include "pkg/cpprof/profile_builder.hpp"
#include "pkg/cpprof/stack_text.hpp"
#include "pkg/cpprof/symbolizer.hpp"
#include "pkg/cpprof/thread_create.hpp"

namespace ombrix::cpprof {
namespace {

constexpr char kThreadCreate[] = "threadcreate";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Equal stacks counted together, in a stable order.
std::map<std::vector<std::uintptr_t>, std::int64_t> countStacks() {
  std::map<std::vector<std::uintptr_t>, std::int64_t> counts;
  // A new stack starts at 0 before the increment: stacks A, B, A give A 2 and B 1.
  for (auto& stack : threadCreationStacks()) ++counts[std::move(stack)];
  return counts;
}

}  // namespace

Profile threadCreateProfile() {
  ProfileBuilder builder({{kThreadCreate, "count"}}, {kThreadCreate, "count"}, 1,
                         Symbolizer::global());
  for (const auto& [stack, count] : countStacks()) builder.addStack(stack, {count});
  Profile p = builder.build();
  p.timeNanos = nowNanos();
  return p;
}

std::string threadCreateText() {
  const auto counts = countStacks();
  std::int64_t total = 0;
  std::string body;
  for (const auto& [stack, count] : counts) {
    total += count;
    body += std::to_string(count) + addressList(stack) + "\n" + frameLines(stack) + "\n";
  }
  // The header carries the total, so the body is gathered first.
  return std::string(kThreadCreate) + " profile: total " + std::to_string(total) + "\n" + body;
}

Profile contentionProfile() {
  // Without addStack the profile still names its two value types.
  ProfileBuilder builder({{"contentions", "count"}, {"delay", "nanoseconds"}},
                         {"contentions", "count"}, 1, Symbolizer::global());
  Profile p = builder.build();
  p.timeNanos = nowNanos();
  return p;
}

std::string contentionText(std::string_view kind) {
  std::string out = "--- " + std::string(kind) + ":\n";
  // At this rate one cycle is one nanosecond.
  out += "cycles/second=" + std::to_string(kNanosPerSecond) + "\n";
  if (kind == "mutex") out += "sampling period=0\n";
  return out;
}

}  // namespace ombrix::cpprof
