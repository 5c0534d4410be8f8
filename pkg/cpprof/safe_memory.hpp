#pragma once
// Reading memory that may not be mapped, without faulting: the kernel copies the bytes, so an
// address that is not readable gives false instead of SIGSEGV. Usable in signal handlers.
#include <cstddef>
#include <cstdint>

namespace ombrix::cpprof {

// Chooses the copying method once; call it outside signal handlers before the first read
// from one (readMemorySafely calls it itself when it is not running in a handler).
void initSafeMemory();

// Copies n bytes from addr into out. Async-signal-safe once initSafeMemory has run; before
// that it reports false.
bool readMemorySafely(std::uintptr_t addr, void* out, std::size_t n);

}  // namespace ombrix::cpprof
