#include "pkg/cpprof/stack_walk.hpp"

#include <algorithm>
#include <iterator>

#include "pkg/cpprof/safe_memory.hpp"

namespace ombrix::cpprof {
namespace {

// A frame larger than this is taken as a sign that the chain has gone astray.
constexpr std::uintptr_t kMaxFrameSpan = 16 * 1024 * 1024;

struct FrameRecord {
  std::uintptr_t next;
  std::uintptr_t returnAddress;
};

}  // namespace

std::size_t walkFramePointers(std::uintptr_t fp, std::span<std::uintptr_t> out) {
  std::size_t depth = 0;
  while (depth < out.size() && fp != 0 && fp % alignof(std::uintptr_t) == 0) {
    FrameRecord record;
    if (!readMemorySafely(fp, &record, sizeof record)) break;
    if (record.returnAddress == 0) break;
    out[depth++] = record.returnAddress;
    if (record.next <= fp || record.next - fp > kMaxFrameSpan) break;
    fp = record.next;
  }
  return depth;
}

__attribute__((noinline)) std::size_t captureStack(std::span<std::uintptr_t> out,
                                                   std::size_t skip) {
  initSafeMemory();
  std::uintptr_t buffer[kMaxStackDepth + 8];
  const auto fp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // The first record found is this function's own: its return address is our caller.
  const std::size_t want = std::min(out.size() + skip, std::size(buffer));
  const std::size_t got = walkFramePointers(fp, std::span(buffer, want));
  if (got <= skip) return 0;
  const std::size_t n = got - skip;
  for (std::size_t i = 0; i < n; ++i) out[i] = buffer[i + skip];
  return n;
}

}  // namespace ombrix::cpprof
