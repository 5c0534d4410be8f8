#pragma once
// Stack capture, two ways.
//
// In a signal handler: following the frame-pointer chain (the whole program is built with
// frame pointers). Every frame record is read through readMemorySafely, so a broken chain -
// a library frame that uses the register for something else - ends the walk instead of
// crashing. Async-signal-safe: no allocation, no locks. Its blind spot: a library function
// built without frame pointers hides the frame of its caller.
//
// Elsewhere: the unwinder, which reads the call-frame tables and so sees every frame.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ombrix::cpprof {

// The deepest stack a profile records; deeper stacks are cut at the outer end.
inline constexpr std::size_t kMaxStackDepth = 64;

class CodeRanges;

// What a frame-pointer walk may believe. The register that should hold the frame pointer may
// hold anything in code built without frame pointers, and a word of data read as a frame
// record can look like a return address; these bounds end the walk there.
struct WalkBounds {
  // No frame record lies below the interrupted stack pointer, nor far above it. 0: no bound.
  std::uintptr_t stackPointer = 0;
  // Return addresses lie in machine code. nullptr: any address is taken.
  const CodeRanges* code = nullptr;
};

// Follows the chain that starts at frame pointer fp and stores return addresses, innermost
// first. Stops at a null, misaligned, non-ascending or unreadable record, at a first record
// out of reach of the stack pointer, at a return address outside the code, or when out is
// full. Async-signal-safe.
std::size_t walkFramePointers(std::uintptr_t fp, std::span<std::uintptr_t> out,
                              const WalkBounds& bounds = {});

// The return addresses of the callers of the function whose frame pointer is fp (its own
// __builtin_frame_address(0)), innermost first. Not for signal handlers.
std::size_t captureCallers(std::uintptr_t fp, std::span<std::uintptr_t> out);

// The return addresses of the stack that called this function's caller: out[0] lies in the
// caller. Not for signal handlers.
std::size_t captureStack(std::span<std::uintptr_t> out);

}  // namespace ombrix::cpprof
