/*
 * Keeps a process-wide linked list of live tasks, which entries join on construction and leave on
 * destruction, and copies it out on request. One mutex guards the links, while a task's state and
 * time are atomics updated without it. The observer is a separate atomic pointer.
 */
#include "tasks.hpp"

#include <mutex>

#include "tasks_internal.hpp"

namespace ombrix::httpserver {
namespace {

std::mutex registryMutex;
TaskEntry* head = nullptr;
TaskEntry* tail = nullptr;
std::atomic<std::uint64_t> nextId{1};
std::atomic<ServerObserver*> observer{nullptr};

const char* describe(TaskState s) {
  switch (s) {
    case TaskState::accepting:
      return "accepting connections";
    case TaskState::waitingForRequest:
      return "waiting for a request";
    case TaskState::readingRequest:
      return "reading a request";
    case TaskState::serving:
      return "serving a request";
    case TaskState::lingering:
      return "closing (lingering)";
    case TaskState::backingOff:
      return "backing off after an accept error";
  }
  return "unknown";
}

}  // namespace

TaskEntry::TaskEntry(std::string n) : id(nextId.fetch_add(1)), name(std::move(n)) {
  // Set before linking, so no snapshot sees a zero time.
  setState(TaskState::waitingForRequest);
  std::lock_guard lock(registryMutex);
  prev = tail;
  if (tail)
    tail->next = this;
  else
    head = this;
  tail = this;
}

TaskEntry::~TaskEntry() {
  // Waits for a running liveTasks, which holds the same lock while it follows these links.
  std::lock_guard lock(registryMutex);
  if (prev)
    prev->next = next;
  else
    head = next;
  if (next)
    next->prev = prev;
  else
    tail = prev;
}

std::vector<TaskInfo> liveTasks() {
  std::vector<TaskInfo> out;
  std::lock_guard lock(registryMutex);
  for (TaskEntry* e = head; e; e = e->next) {
    auto since = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(e->since.load(std::memory_order_relaxed)));
    // Two separate relaxed loads: a snapshot may pair a new state with the previous state's time.
    out.push_back({e->id, e->name, describe(e->state.load(std::memory_order_relaxed)), since});
  }
  return out;
}

void setServerObserver(ServerObserver* o) {
  // Pairs with the acquire load below, so a thread that gets the pointer also sees the observer as
  // it was before installation.
  observer.store(o, std::memory_order_release);
}
ServerObserver* serverObserver() {
  return observer.load(std::memory_order_acquire);
}

}  // namespace ombrix::httpserver
