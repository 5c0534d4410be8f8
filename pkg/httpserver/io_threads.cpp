#include "io_threads.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "usable_cpus.hpp"

namespace ombrix::httpserver {

// An epoll thread pays a system call for every step of a request, so one per CPU keeps them
// all busy. A ring thread pays far less in the kernel for the same work, and one per CPU
// would leave the kernel's own network work and the machine's other programs nothing but
// time taken from the threads themselves.
std::size_t defaultIoThreads(bool rings) {
  std::size_t cpus = usableCpus();
  return rings && cpus > 1 ? cpus - 1 : cpus;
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
