// Merging renumbers everything: mappings, functions and locations of every input are
// unified by what they describe rather than by id, so equal stacks from different inputs
// become one sample key.
#include "pkg/cpprof/profile_merge.hpp"

#include <algorithm>
#include <unordered_map>

#include "pkg/cpprof/profile_codec.hpp"

namespace ombrix::cpprof {
namespace {

// Builds unambiguous map keys: every piece is length-prefixed.
class Key {
 public:
  // The pieces "ab", "c" give 2:ab1:c, while "a", "bc" give 1:a2:bc; joined without lengths, both
  // would be abc.
  Key& add(std::string_view s) {
    out_ += std::to_string(s.size());
    out_ += ':';
    out_ += s;
    return *this;
  }
  Key& add(std::uint64_t v) { return add(std::to_string(v)); }
  Key& add(std::int64_t v) { return add(std::to_string(v)); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Also true for an empty list, so a sample without values counts as zero.
bool allZero(const std::vector<std::int64_t>& values) {
  return std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v == 0; });
}

// Values are added by position, so the types must agree in order as well as in name and unit. The
// period itself may differ.
Result<void> checkCompatible(const Profile& a, const Profile& b) {
  if (a.periodType != b.periodType || a.sampleTypes != b.sampleTypes) {
    return std::unexpected(Error{"the profiles do not measure the same values"});
  }
  return {};
}

// Built from the first input, then given every input through add, the first included, and ended
// with one finish, which moves the result out. New ids are position in the out_ list plus one,
// which keeps 0 free to mean none.
class Merger {
 public:
  explicit Merger(const Profile& first);
  void add(const Profile& p);
  Profile finish();

 private:
  // Ids of one input, translated into the result's ids.
  struct Translation {
    // The pointers refer into the input profile, so a Translation lives no longer than one add
    // call. Ids of different inputs are unrelated and must not share one.
    std::unordered_map<std::uint64_t, const Mapping*> oldMappings;
    std::unordered_map<std::uint64_t, std::uint64_t> mappings;
    std::unordered_map<std::uint64_t, std::uint64_t> functions;
    std::unordered_map<std::uint64_t, std::uint64_t> locations;
    std::unordered_map<std::uint64_t, const Function*> oldFunctions;
    std::unordered_map<std::uint64_t, const Location*> oldLocations;
  };

  void addHeader(const Profile& p);
  std::uint64_t mapping(const Mapping& m);
  std::uint64_t function(const Function& f);
  std::uint64_t location(const Location& l, Translation& t);
  void sample(const Sample& s, Translation& t);

  Profile out_;
  std::unordered_map<std::string, std::uint64_t> mappingIds_, functionIds_, locationIds_;
  // Holds positions in out_.samples, so nothing may be erased from that list until finish.
  std::unordered_map<std::string, std::size_t> sampleIndex_;
};

Merger::Merger(const Profile& first) {
  // Duration, time and comments are left to addHeader; copying the duration here as well would
  // count the first input twice.
  out_.sampleTypes = first.sampleTypes;
  out_.periodType = first.periodType;
  out_.dropFrames = first.dropFrames;
  out_.keepFrames = first.keepFrames;
}

void Merger::addHeader(const Profile& p) {
  // Keeps the earliest time that is set: 0, 500 and 300 give 300.
  if (p.timeNanos != 0 && (out_.timeNanos == 0 || p.timeNanos < out_.timeNanos)) {
    out_.timeNanos = p.timeNanos;
  }
  out_.durationNanos += p.durationNanos;
  out_.period = std::max(out_.period, p.period);
  for (const auto& c : p.comments) {
    if (std::find(out_.comments.begin(), out_.comments.end(), c) == out_.comments.end()) {
      out_.comments.push_back(c);
    }
  }
  if (out_.defaultSampleType.empty()) out_.defaultSampleType = p.defaultSampleType;
  if (out_.docUrl.empty()) out_.docUrl = p.docUrl;
}

std::uint64_t Merger::mapping(const Mapping& m) {
  // The load address is left out on purpose: one build at 0x400000 to 0x500000 and at
  // 0x7f0000000000 to 0x7f0000100000 has size 0x100000 both times and becomes one mapping. The
  // first one seen supplies the addresses and flags.
  auto key = Key{}
                 .add(m.memoryLimit - m.memoryStart)
                 .add(m.fileOffset)
                 .add(m.buildId.empty() ? m.filename : m.buildId)
                 .take();
  auto [it, inserted] = mappingIds_.try_emplace(std::move(key), out_.mappings.size() + 1);
  if (inserted) {
    out_.mappings.push_back(m);
    out_.mappings.back().id = it->second;
  }
  return it->second;
}

std::uint64_t Merger::function(const Function& f) {
  // The file and start line are part of the key, so functions that share a name but are defined in
  // different places stay apart.
  auto key = Key{}.add(f.name).add(f.systemName).add(f.filename).add(f.startLine).take();
  auto [it, inserted] = functionIds_.try_emplace(std::move(key), out_.functions.size() + 1);
  if (inserted) {
    out_.functions.push_back(f);
    out_.functions.back().id = it->second;
  }
  return it->second;
}

std::uint64_t Merger::location(const Location& l, Translation& t) {
  // Samples share frames heavily, so each old location is translated once per input and then
  // looked up.
  if (auto known = t.locations.find(l.id); known != t.locations.end()) return known->second;
  Location merged = l;
  merged.mappingId = 0;
  if (auto m = t.mappings.find(l.mappingId); m != t.mappings.end()) {
    // Addresses are compared relative to their mapping, which may load elsewhere.
    const Mapping& oldMapping = *t.oldMappings.at(l.mappingId);
    merged.mappingId = m->second;
    // Moves the address into the kept mapping: 0x7f0000001234 in a mapping from 0x7f0000000000
    // becomes 0x401234 if the kept one starts at 0x400000. The index is the id minus one.
    merged.address = l.address - oldMapping.memoryStart + out_.mappings[m->second - 1].memoryStart;
  }
  for (auto& line : merged.lines) {
    auto f = t.oldFunctions.find(line.functionId);
    line.functionId = f == t.oldFunctions.end() ? 0 : function(*f->second);
  }
  Key key;
  // The explicit conversion is needed because a bool would fit the signed and the unsigned
  // overload equally well.
  key.add(merged.mappingId).add(merged.address).add(std::uint64_t{merged.isFolded});
  for (const auto& line : merged.lines) key.add(line.functionId).add(line.line).add(line.column);
  auto [it, inserted] = locationIds_.try_emplace(key.take(), out_.locations.size() + 1);
  if (inserted) {
    merged.id = it->second;
    out_.locations.push_back(std::move(merged));
  }
  t.locations[l.id] = it->second;
  return it->second;
}

void Merger::sample(const Sample& s, Translation& t) {
  // Returning this early keeps locations that only zero samples use out of the result.
  if (allZero(s.values)) return;
  Sample merged;
  Key key;
  for (auto id : s.locationIds) {
    auto old = t.oldLocations.find(id);
    const auto newId = old == t.oldLocations.end() ? 0 : location(*old->second, t);
    merged.locationIds.push_back(newId);
    key.add(newId);
  }
  merged.labels = s.labels;
  // Label order carries no meaning for the key, so sorting lets samples with the same labels in
  // another order meet.
  std::sort(merged.labels.begin(), merged.labels.end(), [](const Label& a, const Label& b) {
    return std::tie(a.key, a.str, a.num, a.numUnit) < std::tie(b.key, b.str, b.num, b.numUnit);
  });
  // Marks the end of the stack. Without it, a label piece such as 5 would read like one more
  // location id.
  key.add(std::string_view("|"));
  for (const auto& l : merged.labels) key.add(l.key).add(l.str).add(l.num).add(l.numUnit);
  auto [it, inserted] = sampleIndex_.try_emplace(key.take(), out_.samples.size());
  if (inserted) {
    merged.values = s.values;
    out_.samples.push_back(std::move(merged));
    return;
  }
  auto& values = out_.samples[it->second].values;
  for (std::size_t i = 0; i < values.size() && i < s.values.size(); ++i) {
    // Wrapping addition: a hostile input must not make this undefined.
    values[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(values[i]) +
                                          static_cast<std::uint64_t>(s.values[i]));
  }
}

// Mappings are translated up front because location looks them up. Functions and locations are
// only indexed and get a new id when a sample reaches them, so unused ones are left behind.
void Merger::add(const Profile& p) {
  addHeader(p);
  Translation t;
  for (const auto& m : p.mappings) {
    t.oldMappings[m.id] = &m;
    t.mappings[m.id] = mapping(m);
  }
  for (const auto& f : p.functions) t.oldFunctions[f.id] = &f;
  for (const auto& l : p.locations) t.oldLocations[l.id] = &l;
  for (const auto& s : p.samples) sample(s, t);
}

Profile Merger::finish() {
  // Sums can cancel out, as in a delta, but a later input could change them again, so zero samples
  // are removed only now.
  std::erase_if(out_.samples, [](const Sample& s) { return allZero(s.values); });
  return std::move(out_);
}

}  // namespace

Result<Profile> mergeProfiles(std::span<const Profile> inputs) {
  // Must come first, as subspan(1) and inputs[0] need at least one profile.
  if (inputs.empty()) return std::unexpected(Error{"no profiles to merge"});
  for (const auto& p : inputs.subspan(1)) {
    if (auto ok = checkCompatible(inputs[0], p); !ok) return std::unexpected(ok.error());
  }
  // An input whose samples or lines point at ids it does not hold would leave the result
  // with references to nothing (id 0): such an input is refused, not merged.
  for (const auto& p : inputs) {
    if (auto ok = validateProfile(p); !ok) return std::unexpected(ok.error());
  }
  Merger merger(inputs[0]);
  for (const auto& p : inputs) merger.add(p);
  return merger.finish();
}

// Adds the negated earlier profile to the later one. A stack with 10 before and 25 after gives 15,
// an unchanged one gives 0 and disappears, and one found only in before stays with a negative
// value.
Result<Profile> deltaProfile(const Profile& before, const Profile& after) {
  Profile negated = before;
  for (auto& s : negated.samples) {
    // Subtracting as unsigned keeps the smallest int64 defined: it wraps back to itself instead of
    // overflowing.
    for (auto& v : s.values) v = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v));
  }
  const Profile inputs[] = {std::move(negated), after};
  auto merged = mergeProfiles(inputs);
  if (!merged) return merged;
  // The merge has set the earliest time and the sum of the durations. A delta covers the span
  // between the two profiles instead: times 100 and 160 give time 160 and duration 60.
  merged->timeNanos = after.timeNanos;
  merged->durationNanos = after.timeNanos - before.timeNanos;
  return merged;
}

}  // namespace ombrix::cpprof
