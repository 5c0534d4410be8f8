/*
 * Collects samples while stacks are added and completes the profile in build. Each stack entry
 * becomes a location id, and each new location leads to a function id; the lookup maps make
 * repeated addresses and names share one entry. Mappings come last, because they are matched
 * against the finished list of locations.
 */
#include "pkg/cpprof/profile_builder.hpp"

#include "pkg/cpprof/proc_maps.hpp"
#include "pkg/cpprof/symbolizer.hpp"

namespace ombrix::cpprof {
ProfileBuilder::ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType,
                               std::int64_t period, Symbolizer& symbolizer)
    : symbolizer_(symbolizer) {
  p_.sampleTypes = std::move(sampleTypes);
  p_.periodType = std::move(periodType);
  p_.period = period;
}

void ProfileBuilder::addStack(std::span<const std::uintptr_t> stack,
                              std::vector<std::int64_t> values, bool leafIsExact,
                              std::vector<Label> labels) {
  Sample s;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    // No call returns to address 0: a stack that holds it ends there (and 0 - 1 would name
    // the last address of the address space).
    if (stack[i] == 0) break;
    const bool exact = i == 0 && leafIsExact;
    // With an exact leaf the stack {0x5000, 0x4010} gives locations 0x5000 and 0x400f; otherwise
    // the leaf becomes 0x4fff.
    s.locationIds.push_back(locationFor(exact ? stack[i] : stack[i] - 1));
  }
  s.values = std::move(values);
  s.labels = std::move(labels);
  p_.samples.push_back(std::move(s));
}

void ProfileBuilder::addNamedStack(std::span<const std::string> frames,
                                   std::vector<std::int64_t> values, std::vector<Label> labels) {
  Sample s;
  for (const auto& name : frames) s.locationIds.push_back(namedLocation(name));
  s.values = std::move(values);
  s.labels = std::move(labels);
  p_.samples.push_back(std::move(s));
}

std::uint64_t ProfileBuilder::functionFor(const std::string& name, const std::string& systemName) {
  // An id is the list size plus one, so id n sits at index n - 1 and 0 is never handed out. A
  // known name keeps the system name it was first added with.
  auto [it, inserted] = functionByName_.try_emplace(name, p_.functions.size() + 1);
  if (inserted) p_.functions.push_back({it->second, name, systemName, "", 0});
  return it->second;
}

std::uint64_t ProfileBuilder::locationFor(std::uintptr_t address) {
  // The id is reserved before the location is appended, so nothing in between may add to the list
  // of locations.
  auto [it, inserted] = locationByAddress_.try_emplace(address, p_.locations.size() + 1);
  if (!inserted) return it->second;
  Location l;
  l.id = it->second;
  l.address = address;
  const auto symbol = symbolizer_.lookup(address);
  // An address that no symbol covers still gets a function, named by where it is, so that
  // every location of the profile resolves to something a viewer can show.
  const std::string name = symbol ? symbol->name : symbolizer_.describeUnknown(address);
  l.lines.push_back({functionFor(name, symbol ? symbol->systemName : name), 0, 0});
  // Kept until addMappings, which alone knows the region each address belongs to.
  symbolized_[l.id] = symbol.has_value();
  p_.locations.push_back(std::move(l));
  return it->second;
}

std::uint64_t ProfileBuilder::namedLocation(const std::string& name) {
  // Named and address locations share one list and one run of ids, so the two kinds never collide.
  auto [it, inserted] = locationByName_.try_emplace(name, p_.locations.size() + 1);
  if (inserted) {
    Location l;
    l.id = it->second;
    l.lines.push_back({functionFor(name, name), 0, 0});
    p_.locations.push_back(std::move(l));
  }
  return it->second;
}

void ProfileBuilder::addMappings() {
  auto regions = executableRegions();
  if (!regions || regions->empty()) {
    // Readers expect at least one mapping.
    Mapping m;
    m.id = 1;
    m.filename = "/proc/self/exe";
    p_.mappings.push_back(m);
    return;
  }
  for (const auto& r : *regions) {
    Mapping m;
    m.id = p_.mappings.size() + 1;
    m.memoryStart = r.start;
    m.memoryLimit = r.limit;
    m.fileOffset = r.offset;
    m.filename = r.path;
    // Pseudo names such as "[vdso]" and empty paths have no file to read a build id from.
    if (r.path.starts_with("/")) m.buildId = symbolizer_.buildIdOf(r.path);
    m.hasFunctions = true;
    p_.mappings.push_back(std::move(m));
  }
  for (auto& l : p_.locations) {
    // Address 0 marks a named frame, which belongs to no region.
    if (l.address == 0) continue;
    for (auto& m : p_.mappings) {
      if (l.address < m.memoryStart || l.address >= m.memoryLimit) continue;
      l.mappingId = m.id;
      // One address without a symbol is enough to clear the flag for its whole mapping.
      if (!symbolized_[l.id]) m.hasFunctions = false;
      break;
    }
  }
}

Profile ProfileBuilder::build() {
  addMappings();
  // Moves the profile out, so build is the last call on a builder.
  return std::move(p_);
}

}  // namespace ombrix::cpprof
