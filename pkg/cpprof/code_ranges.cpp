#include "pkg/cpprof/code_ranges.hpp"

#include <link.h>

namespace ombrix::cpprof {
namespace {

void addExecutableSegments(const dl_phdr_info& info, CodeRanges& table) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    const std::uintptr_t start = info.dlpi_addr + ph.p_vaddr;
    table.add(start, start + ph.p_memsz);
  }
}

}  // namespace

void CodeRanges::capture() {
  count_ = 0;
  // The dynamic loader's list covers the program, every shared library and the vDSO, and
  // needs no /proc.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        addExecutableSegments(*info, *static_cast<CodeRanges*>(data));
        return 0;
      },
      this);
}

void CodeRanges::captureProgram() {
  count_ = 0;
  // The loader lists the program first.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        addExecutableSegments(*info, *static_cast<CodeRanges*>(data));
        return 1;  // stops after the first object
      },
      this);
}

void CodeRanges::assign(std::initializer_list<std::pair<std::uintptr_t, std::uintptr_t>> ranges) {
  count_ = 0;
  for (const auto& [start, limit] : ranges) add(start, limit);
}

}  // namespace ombrix::cpprof
