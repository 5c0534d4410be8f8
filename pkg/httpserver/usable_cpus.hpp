#pragma once
#include <cstddef>

namespace ombrix::httpserver {

// The CPUs this process may run on (taskset, cgroups); at least one.
std::size_t usableCpus();

}  // namespace ombrix::httpserver
