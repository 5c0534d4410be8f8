#pragma once
// Where threads were created. pthread_create is interposed (thread_create.cpp defines it in
// the program, ahead of the C library's in symbol lookup, and passes every call on), so
// std::thread, Asio and anything else that starts a thread is seen.
#include <cstdint>
#include <vector>

namespace ombrix::cpprof {

// One stack per thread created so far, innermost frame first.
std::vector<std::vector<std::uintptr_t>> threadCreationStacks();
std::size_t threadCreationCount();

}  // namespace ombrix::cpprof
