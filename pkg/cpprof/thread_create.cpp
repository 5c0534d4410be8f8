/*
 * Defines pthread_create in front of the C library's, forwards to the real one and records the
 * caller's stack when a thread was created. The stacks stay in one process-wide list, also after
 * their threads end, and a mutex guards both adding and reading.
 */
#include "pkg/cpprof/thread_create.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <mutex>

#include "pkg/cpprof/stack_walk.hpp"

namespace ombrix::cpprof {
namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Registry {
  std::mutex mutex;
  std::vector<std::vector<std::uintptr_t>> stacks;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may start during exit
  return *r;
}

PthreadCreate nextPthreadCreate() {
  // RTLD_NEXT searches only the objects after this one; an ordinary lookup could find the function
  // below and recurse without end.
  static const auto next = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

void remember(std::uintptr_t fp) {
  std::uintptr_t stack[kMaxStackDepth];
  // The stack is walked before the lock is taken, so concurrent creators wait only for the append.
  const auto depth = captureCallers(fp, stack);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.stacks.emplace_back(stack, stack + depth);
}

}  // namespace

std::vector<std::vector<std::uintptr_t>> threadCreationStacks() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.stacks;
}

std::size_t threadCreationCount() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.stacks.size();
}

}  // namespace ombrix::cpprof

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  const auto next = ombrix::cpprof::nextPthreadCreate();
  if (next == nullptr) return EAGAIN;
  const int rc = next(thread, attr, start, arg);
  if (rc == 0) {
    // The frame address is taken here so that the walk starts from this function's frame, not from
    // that of remember.
    ombrix::cpprof::remember(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  }
  return rc;
}
