#pragma once
// Stack capture by following the frame-pointer chain (the whole program is built with frame
// pointers). Every frame record is read through readMemorySafely, so a broken chain - a
// library frame that uses the register for something else - ends the walk instead of
// crashing. Async-signal-safe: no allocation, no locks.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ombrix::cpprof {

// The deepest stack a profile records; deeper stacks are cut at the outer end.
inline constexpr std::size_t kMaxStackDepth = 64;

// Follows the chain that starts at frame pointer fp and stores return addresses, innermost
// first. Stops at a null, misaligned, non-ascending or unreadable record, or when out is full.
std::size_t walkFramePointers(std::uintptr_t fp, std::span<std::uintptr_t> out);

// The return addresses of the caller's stack, innermost first, leaving out `skip` frames of
// the caller's own. Not for signal handlers (it may initialise the safe reader).
std::size_t captureStack(std::span<std::uintptr_t> out, std::size_t skip = 0);

}  // namespace ombrix::cpprof
