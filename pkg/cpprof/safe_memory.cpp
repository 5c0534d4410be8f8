#include "pkg/cpprof/safe_memory.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace ombrix::cpprof {
namespace {

enum class Method : int { kUnset, kProcessVmReadv, kPipe, kNone };

std::atomic<Method> method{Method::kUnset};
std::atomic<bool> pipeBusy{false};
int probePipe[2] = {-1, -1};  // written once, under the once-flag, before method is published
std::once_flag initOnce;

bool viaProcessVmReadv(std::uintptr_t addr, void* out, std::size_t n) {
  iovec local{out, n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  const long got = syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0);
  return got == static_cast<long>(n);
}

// Fallback where process_vm_readv is not allowed: write() reports EFAULT for a bad source
// buffer, and the bytes come back out of the pipe. Other threads would mix their bytes into
// ours, so one reader at a time; a busy pipe means "cannot tell", i.e. false.
bool viaPipe(std::uintptr_t addr, void* out, std::size_t n) {
  if (pipeBusy.exchange(true, std::memory_order_acquire)) return false;
  bool ok = write(probePipe[1], reinterpret_cast<const void*>(addr), n) == static_cast<ssize_t>(n);
  if (ok) ok = read(probePipe[0], out, n) == static_cast<ssize_t>(n);
  pipeBusy.store(false, std::memory_order_release);
  return ok;
}

Method chooseMethod() {
  long probe = 42;
  long copy = 0;
  if (viaProcessVmReadv(reinterpret_cast<std::uintptr_t>(&probe), &copy, sizeof copy) &&
      copy == probe) {
    return Method::kProcessVmReadv;
  }
  if (pipe2(probePipe, O_CLOEXEC | O_NONBLOCK) == 0) return Method::kPipe;
  return Method::kNone;
}

}  // namespace

void initSafeMemory() {
  std::call_once(initOnce, [] {
    const int savedErrno = errno;
    method.store(chooseMethod(), std::memory_order_release);
    errno = savedErrno;
  });
}

bool readMemorySafely(std::uintptr_t addr, void* out, std::size_t n) {
  const int savedErrno = errno;
  bool ok = false;
  switch (method.load(std::memory_order_acquire)) {
    case Method::kProcessVmReadv:
      ok = viaProcessVmReadv(addr, out, n);
      break;
    case Method::kPipe:
      ok = viaPipe(addr, out, n);
      break;
    default:
      break;
  }
  errno = savedErrno;
  return ok;
}

}  // namespace ombrix::cpprof
