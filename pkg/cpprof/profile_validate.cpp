// The consistency checks that profile readers apply after parsing.
#include <unordered_set>

#include "pkg/cpprof/profile_codec.hpp"

namespace ombrix::cpprof {
namespace {

Error malformed(const std::string& what) {
  return Error{"malformed profile: " + what};
}

template <typename T>
Result<std::unordered_set<std::uint64_t>> collectIds(const std::vector<T>& items,
                                                     const std::string& kind) {
  std::unordered_set<std::uint64_t> ids;
  for (const auto& item : items) {
    if (item.id == 0) return std::unexpected(malformed("found " + kind + " with reserved ID=0"));
    if (!ids.insert(item.id).second) {
      return std::unexpected(malformed("multiple " + kind + "s with same id"));
    }
  }
  return ids;
}

}  // namespace

Result<void> validateProfile(const Profile& p) {
  if (!p.samples.empty() && p.sampleTypes.empty()) {
    return std::unexpected(malformed("missing sample type information"));
  }
  auto mappings = collectIds(p.mappings, "mapping");
  if (!mappings) return std::unexpected(mappings.error());
  auto functions = collectIds(p.functions, "function");
  if (!functions) return std::unexpected(functions.error());
  auto locations = collectIds(p.locations, "location");
  if (!locations) return std::unexpected(locations.error());
  for (const auto& s : p.samples) {
    if (s.values.size() != p.sampleTypes.size()) {
      return std::unexpected(malformed("mismatch: sample has " + std::to_string(s.values.size()) +
                                       " values vs. " + std::to_string(p.sampleTypes.size()) +
                                       " types"));
    }
    for (auto id : s.locationIds) {
      if (!locations->contains(id)) return std::unexpected(malformed("sample has nil location"));
    }
  }
  for (const auto& l : p.locations) {
    if (l.mappingId != 0 && !mappings->contains(l.mappingId)) {
      return std::unexpected(malformed("location has nil mapping"));
    }
    for (const auto& line : l.lines) {
      if (!functions->contains(line.functionId)) {
        return std::unexpected(malformed("location has a line with nil function"));
      }
    }
  }
  return {};
}

}  // namespace ombrix::cpprof
