#pragma once
// The HTML index of the diagnostics routes.
#include <string>
#include <vector>

namespace ombrix::cpprof {

struct IndexEntry {
  std::string name;
  std::size_t count;
  std::string description;
};

// The nine entries: the named profiles with their current counts, and cmdline, profile and
// trace with count 0; sorted by name.
std::vector<IndexEntry> indexEntries();

std::string renderIndexPage(const std::vector<IndexEntry>& entries);

}  // namespace ombrix::cpprof
