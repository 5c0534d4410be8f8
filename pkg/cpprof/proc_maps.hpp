#pragma once
// The memory map of this process as /proc/self/maps lists it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {

struct MemoryRegion {
  std::uint64_t start = 0;
  std::uint64_t limit = 0;  // exclusive
  std::uint64_t offset = 0;
  bool executable = false;
  std::string path;  // a file, a pseudo name such as "[vdso]", or empty
};

// Parses the text of a maps file; lines that do not parse are left out.
std::vector<MemoryRegion> parseProcMaps(std::string_view text);

// The executable regions of this process.
Result<std::vector<MemoryRegion>> executableRegions();

// Reads a whole file of /proc (whose size stat does not report).
Result<std::string> readProcFile(const char* path);

}  // namespace ombrix::cpprof
