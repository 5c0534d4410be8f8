#pragma once
// The address ranges that hold the process's machine code, as a fixed table that a signal
// handler can search: filled outside the handler, read inside it without locks or
// allocation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace ombrix::cpprof {

class CodeRanges {
 public:
  // Enough for the program, its libraries and the vDSO many times over; objects beyond it
  // are left out, which only shortens the stacks that pass through them.
  static constexpr std::size_t kCapacity = 256;

  // Replaces the table with the executable segments of every loaded object. Not
  // async-signal-safe: no handler may read the table meanwhile.
  void capture();
  // Replaces the table with the executable segments of the program alone.
  void captureProgram();
  // Replaces the table with the given [start, limit) ranges (for tests).
  void assign(std::initializer_list<std::pair<std::uintptr_t, std::uintptr_t>> ranges);

  // Async-signal-safe.
  bool contains(std::uintptr_t address) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (address >= ranges_[i].first && address < ranges_[i].second) return true;
    }
    return false;
  }
  std::size_t size() const { return count_; }

  // Adds one range; ignored once the table is full.
  void add(std::uintptr_t start, std::uintptr_t limit) {
    if (count_ < kCapacity && start < limit) ranges_[count_++] = {start, limit};
  }

 private:
  std::array<std::pair<std::uintptr_t, std::uintptr_t>, kCapacity> ranges_{};
  std::size_t count_ = 0;
};

}  // namespace ombrix::cpprof
