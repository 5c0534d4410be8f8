#include "io_threads.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "usable_cpus.hpp"

namespace ombrix::httpserver {

// A share's clients are other machines: the process's CPUs are its own to serve on, on
// either engine.
std::size_t defaultIoThreads() {
  return usableCpus();
}

DescriptorRoom descriptorRoom() {
  DescriptorRoom room;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    room.limit = static_cast<std::size_t>(lim.rlim_cur);
  else
    room.limit = std::numeric_limits<std::size_t>::max();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++room.open;
    if (room.open > 0) --room.open;  // the listing's own descriptor
    ::closedir(dir);
  }
  return room;
}

std::size_t threadsWithinDescriptors(std::size_t wanted, DescriptorRoom room) {
  std::size_t spare = room.limit > room.open ? room.limit - room.open : 0;
  std::size_t fit = spare / 2 / kDescriptorsPerIoThread;
  return std::max<std::size_t>(1, std::min(wanted, fit));
}

}  // namespace ombrix::httpserver
