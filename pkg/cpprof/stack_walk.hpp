#pragma once
// Stack capture, two ways.
//
// In a signal handler: following the frame-pointer chain (the whole program is built with
// frame pointers). Every frame record is read through readMemorySafely, so a broken chain -
// a library frame that uses the register for something else - ends the walk instead of
// crashing. Async-signal-safe: no allocation, no locks. Its blind spot: a library function
// built without frame pointers hides the frame of its caller.
//
// In a library without frame pointers the walk recovers the call into that library by
// looking for its return address on the stack (walkInterruptedStack).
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

// The registers of an interrupted thread that a stack walk starts from.
struct InterruptedAt {
  std::uintptr_t pc = 0;
  std::uintptr_t fp = 0;
  std::uintptr_t sp = 0;
};

// The stack of an interrupted thread, innermost first: out[0] is the pc, then the return
// addresses. When the pc lies outside the program's own code (in a library built without
// frame pointers), the frame-pointer register may belong to a caller further up or hold
// anything, and the library's own frames cannot be followed. The walk then looks at most
// kLibraryScanWords words up the stack for the first return address into the program's own
// code that follows a call instruction (the call through which the program entered the
// library), and goes on from the frame record of that caller: the frame-pointer register if
// it still points there, or else a copy that the library saved on the stack. The library's
// frames in between are left out. Every read is safe and the work is bounded.
// Async-signal-safe.
inline constexpr std::size_t kLibraryScanWords = 256;
std::size_t walkInterruptedStack(const InterruptedAt& at, const CodeRanges& ownCode,
                                 const CodeRanges& allCode, std::span<std::uintptr_t> out);

// The return addresses of the callers of the function whose frame pointer is fp (its own
// __builtin_frame_address(0)), innermost first. Not for signal handlers.
std::size_t captureCallers(std::uintptr_t fp, std::span<std::uintptr_t> out);

// The return addresses of the stack that called this function's caller: out[0] lies in the
// caller. Not for signal handlers.
std::size_t captureStack(std::span<std::uintptr_t> out);

}  // namespace ombrix::cpprof
