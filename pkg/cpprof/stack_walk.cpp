#include "pkg/cpprof/stack_walk.hpp"

#include <unwind.h>

#include <algorithm>
#include <iterator>

#include "pkg/cpprof/code_ranges.hpp"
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

std::size_t walkFramePointers(std::uintptr_t fp, std::span<std::uintptr_t> out,
                              const WalkBounds& bounds) {
  // The first record belongs to the interrupted function or one of its callers, so it lies
  // a little above the stack pointer; each later one lies above the one before.
  if (bounds.stackPointer != 0 &&
      (fp < bounds.stackPointer || fp - bounds.stackPointer > kMaxFrameSpan)) {
    return 0;
  }
  std::size_t depth = 0;
  while (depth < out.size() && fp != 0 && fp % alignof(std::uintptr_t) == 0) {
    FrameRecord record;
    if (!readMemorySafely(fp, &record, sizeof record)) break;
    if (record.returnAddress == 0) break;
    if (bounds.code != nullptr && !bounds.code->contains(record.returnAddress)) break;
    out[depth++] = record.returnAddress;
    if (record.next <= fp || record.next - fp > kMaxFrameSpan) break;
    fp = record.next;
  }
  return depth;
}

namespace {

struct UnwindWalk {
  std::uintptr_t lowestCallSite;  // frames that made their call below this are skipped
  std::span<std::uintptr_t> out;
  std::size_t depth = 0;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* arg) {
  auto& walk = *static_cast<UnwindWalk*>(arg);
  const auto ip = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  if (ip == 0 || walk.depth >= walk.out.size()) return _URC_END_OF_STACK;
  // With each frame the unwinder reports the call-frame address of the frame it called:
  // where this frame's stack pointer stood when it made the call.
  if (static_cast<std::uintptr_t>(_Unwind_GetCFA(context)) < walk.lowestCallSite) {
    return _URC_NO_REASON;
  }
  walk.out[walk.depth++] = ip;
  return _URC_NO_REASON;
}

}  // namespace

std::size_t captureCallers(std::uintptr_t fp, std::span<std::uintptr_t> out) {
  // The function's own call-frame address - where its caller's stack pointer stood at the
  // call - lies just above the return address and the saved frame pointer: fp + 16. Its
  // callers made their calls there or higher up; it and its callees, lower down.
  UnwindWalk walk{fp + 2 * sizeof(std::uintptr_t), out};
  _Unwind_Backtrace(onFrame, &walk);
  return walk.depth;
}

__attribute__((noinline)) std::size_t captureStack(std::span<std::uintptr_t> out) {
  const auto n = captureCallers(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), out);
  asm volatile("" ::: "memory");  // keeps this frame: no tail call
  return n;
}

}  // namespace ombrix::cpprof
