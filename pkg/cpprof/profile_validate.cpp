// The consistency checks that profile readers apply after parsing, and the stricter promises
// this program's own profiles keep.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "pkg/cpprof/profile_codec.hpp"

namespace ombrix::cpprof {
namespace {

Error inconsistent(const std::string& what) {
  return Error{"inconsistent profile: " + what};
}

// Gathers the ids of any record type that has an `id` member, for the reference checks that
// follow. `kind` only serves the error text.
template <typename T>
Result<std::unordered_set<std::uint64_t>> collectIds(const std::vector<T>& items,
                                                     const std::string& kind) {
  std::unordered_set<std::uint64_t> ids;
  for (const auto& item : items) {
    // Id 0 stands for "none" in references, so no record may carry it.
    if (item.id == 0) return std::unexpected(inconsistent("a " + kind + " with id 0"));
    // insert reports false in `second` when the id is already there. Two records sharing an id
    // would make every reference to it ambiguous.
    if (!ids.insert(item.id).second) {
      return std::unexpected(inconsistent("two " + kind + "s with id " + std::to_string(item.id)));
    }
  }
  return ids;
}

std::string missing(const std::string& kind, std::uint64_t id) {
  return "missing " + kind + " " + std::to_string(id);
}

}  // namespace

// All ids are collected before any reference is checked, so the order of records within their
// lists does not matter. The first violation found is the one reported. A profile without samples
// may lack value types.
Result<void> validateProfile(const Profile& p) {
  if (!p.samples.empty() && p.sampleTypes.empty()) {
    return std::unexpected(inconsistent("samples but no value types"));
  }
  auto mappings = collectIds(p.mappings, "mapping");
  if (!mappings) return std::unexpected(mappings.error());
  auto functions = collectIds(p.functions, "function");
  if (!functions) return std::unexpected(functions.error());
  auto locations = collectIds(p.locations, "location");
  if (!locations) return std::unexpected(locations.error());
  for (const auto& s : p.samples) {
    // Values belong to sample types by position, so a profile with two types needs exactly two
    // values in each sample.
    if (s.values.size() != p.sampleTypes.size()) {
      return std::unexpected(inconsistent("sample value count " + std::to_string(s.values.size()) +
                                          " where the profile has " +
                                          std::to_string(p.sampleTypes.size()) + " value types"));
    }
    // Location 0 needs no check of its own: collectIds never lets 0 into the set, so the lookup
    // fails for it. An empty stack passes.
    for (auto id : s.locationIds) {
      if (!locations->contains(id)) {
        return std::unexpected(inconsistent("a sample refers to " + missing("location", id)));
      }
    }
  }
  for (const auto& l : p.locations) {
    // A mapping id of 0 is allowed and means that the location has no mapping. Function ids below
    // have no such exception, so a line with function 0 is refused.
    if (l.mappingId != 0 && !mappings->contains(l.mappingId)) {
      return std::unexpected(inconsistent("location " + std::to_string(l.id) + " refers to " +
                                          missing("mapping", l.mappingId)));
    }
    for (const auto& line : l.lines) {
      if (!functions->contains(line.functionId)) {
        return std::unexpected(inconsistent("location " + std::to_string(l.id) + " refers to " +
                                            missing("function", line.functionId)));
      }
    }
  }
  return {};
}

namespace {

// The size check rules out a lone "0x", which would otherwise pass because no character after the
// prefix is wrong. Only lower-case digits count: "0x4011f0" matches, "0x4011F0" does not.
bool isBareAddress(const std::string& name) {
  return name.size() > 2 && name.starts_with("0x") &&
         name.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

// The limit is exclusive: a mapping from 0x1000 to 0x11000 holds 0x10fff but not 0x11000. With no
// mappings the answer is false.
bool insideSomeMapping(const Profile& p, std::uint64_t address) {
  return std::any_of(p.mappings.begin(), p.mappings.end(), [&](const Mapping& m) {
    return address >= m.memoryStart && address < m.memoryLimit;
  });
}

}  // namespace

Result<void> validateOwnProfile(const Profile& p) {
  // This has to come first: the functions.at() call below throws unless each line's function is
  // known to exist.
  if (auto ok = validateProfile(p); !ok) return ok;
  // The pointers refer to elements of p.functions, which stays unchanged for as long as this map
  // lives.
  std::unordered_map<std::uint64_t, const Function*> functions;
  for (const auto& f : p.functions) functions[f.id] = &f;
  for (const auto& l : p.locations) {
    // Code addresses come from the program's own mappings; only named frames (the server's
    // tasks) have no address and so no mapping.
    if (l.address != 0 && l.mappingId == 0) {
      return std::unexpected(
          Error{"location " + std::to_string(l.id) + " has an address but no mapping"});
    }
    for (const auto& line : l.lines) {
      const std::string& name = functions.at(line.functionId)->name;
      // The range test looks at the location's address, not at the digits in the name. Functions
      // with ordinary names skip it.
      if (isBareAddress(name) && !insideSomeMapping(p, l.address)) {
        return std::unexpected(
            Error{"function \"" + name + "\" is named by an address outside every mapping"});
      }
    }
  }
  return {};
}

}  // namespace ombrix::cpprof
