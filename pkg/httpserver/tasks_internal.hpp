#pragma once
// Registration of live tasks; the state is a plain enum so that updating it costs one store.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace ombrix::httpserver {

enum class TaskState : std::uint8_t {
  accepting,
  waitingForRequest,
  readingRequest,
  serving,
  lingering,
  backingOff,
};

class TaskEntry {
 public:
  explicit TaskEntry(std::string name);
  ~TaskEntry();
  TaskEntry(const TaskEntry&) = delete;
  TaskEntry& operator=(const TaskEntry&) = delete;
  void setState(TaskState s) {
    state.store(s, std::memory_order_relaxed);
    since.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                std::memory_order_relaxed);
  }
  // The state alone, for a step that takes microseconds: no clock read for it.
  void markState(TaskState s) { state.store(s, std::memory_order_relaxed); }
  std::uint64_t id;
  std::string name;
  std::atomic<TaskState> state{TaskState::waitingForRequest};
  std::atomic<std::int64_t> since{0};
  TaskEntry* prev = nullptr;
  TaskEntry* next = nullptr;
};

}  // namespace ombrix::httpserver
