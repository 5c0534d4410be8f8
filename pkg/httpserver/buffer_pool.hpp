#pragma once
// Per-thread spare buffers. Connections give their buffers back when they fall idle and take
// them again for the next request, so a busy thread reuses a few buffers instead of asking
// the allocator for them per request. Each I/O thread has its own pool: no locks.
#include <memory>
#include <string>
#include <vector>

namespace ombrix::httpserver {

inline constexpr std::size_t kSpareBuffers = 64;

template <typename T>
class SparePool {
 public:
  T take() {
    if (spares_.empty()) return T{};
    T t = std::move(spares_.back());
    spares_.pop_back();
    return t;
  }
  void give(T t) {
    if (spares_.size() < kSpareBuffers) spares_.push_back(std::move(t));
  }

 private:
  std::vector<T> spares_;
};

}  // namespace ombrix::httpserver
