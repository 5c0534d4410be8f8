#pragma once
// A fixed ring of stack records that signal handlers fill and one reader empties. Writers
// claim a slot with one atomic exchange and never wait: when the reader has fallen behind and
// the slot is still full, the sample is counted as lost instead.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "pkg/cpprof/stack_walk.hpp"

namespace ombrix::cpprof {

class SampleRing {
 public:
  static constexpr std::size_t kSlots = 2048;

  // Async-signal-safe. Returns false when the sample had to be dropped.
  bool push(std::span<const std::uintptr_t> stack) {
    const auto index = next_.fetch_add(1, std::memory_order_relaxed) % kSlots;
    Slot& slot = slots_[index];
    std::uint32_t expected = kEmpty;
    if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      lost_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const auto depth = std::min(stack.size(), kMaxStackDepth);
    for (std::size_t i = 0; i < depth; ++i) slot.pcs[i] = stack[i];
    slot.depth = static_cast<std::uint32_t>(depth);
    slot.state.store(kFull, std::memory_order_release);
    return true;
  }

  // Hands every full slot to fn(span of addresses) and frees it. One reader at a time.
  template <typename Fn>
  void drain(Fn&& fn) {
    for (auto& slot : slots_) {
      if (slot.state.load(std::memory_order_acquire) != kFull) continue;
      fn(std::span<const std::uintptr_t>(slot.pcs.data(), slot.depth));
      slot.state.store(kEmpty, std::memory_order_release);
    }
  }

  std::uint64_t takeLost() { return lost_.exchange(0, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kEmpty = 0, kWriting = 1, kFull = 2;
  struct Slot {
    std::atomic<std::uint32_t> state{kEmpty};
    std::uint32_t depth = 0;
    std::array<std::uintptr_t, kMaxStackDepth> pcs{};
  };
  std::array<Slot, kSlots> slots_{};
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> lost_{0};
};

}  // namespace ombrix::cpprof
