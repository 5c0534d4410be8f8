/*
 * Checks merging and subtracting on small hand-built profiles. makeProfile turns rows of function
 * names into a complete profile, the tests pass such profiles to mergeProfiles or deltaProfile,
 * and byStack flattens the outcome into a map keyed by function names and labels. That key holds
 * no ids or addresses, so the expected maps do not depend on how the merge numbers its records or
 * orders its samples. The refusal tests alter a valid profile instead and expect an error.
 */
#include "pkg/cpprof/profile_merge.hpp"

#include <gtest/gtest.h>

#include <map>

#include "pkg/cpprof/profile_codec.hpp"

namespace ombrix::cpprof {
namespace {

struct Row {
  std::vector<std::string> stack;  // function names, leaf first
  std::vector<std::int64_t> values;
  std::vector<Label> labels = {};
};

// Builds a profile from rows; idBase shifts every id so that two inputs never share ids.
Profile makeProfile(const std::vector<Row>& rows, std::uint64_t idBase, std::uint64_t load) {
  Profile p;
  p.sampleTypes = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}};
  p.periodType = {"space", "bytes"};
  p.period = 524288;
  Mapping m;
  m.id = idBase + 1;
  m.memoryStart = load;
  m.memoryLimit = load + 0x10000;
  m.filename = "/usr/bin/ombrix";
  p.mappings.push_back(m);
  std::map<std::string, std::uint64_t> ids;
  for (const auto& row : rows) {
    Sample s;
    for (const auto& name : row.stack) {
      // The new id is computed before the insertion, so with idBase 1000 the first name gets 1001
      // and the second 1002. A name seen before keeps its old id and the computed one is
      // discarded. The function and its location share this id.
      auto [it, inserted] = ids.try_emplace(name, idBase + ids.size() + 1);
      if (inserted) {
        p.functions.push_back({it->second, name, name, "", 0});
        Location l;
        l.id = it->second;
        l.mappingId = m.id;
        // The first letter fixes the offset from the load address: "alloc" lies at load + 0x100,
        // "main" at load + 0xd00. A function thus keeps its offset when the load address changes.
        // Names in one profile need different first lower-case letters, or their locations would
        // share an address.
        l.address = load + 0x100 * (name[0] - 'a' + 1);
        l.lines = {{it->second, 0, 0}};
        p.locations.push_back(l);
      }
      s.locationIds.push_back(it->second);
    }
    s.values = row.values;
    s.labels = row.labels;
    p.samples.push_back(s);
  }
  return p;
}

// The merged samples as "stack -> values", with stacks spelled by function names.
std::map<std::string, std::vector<std::int64_t>> byStack(const Profile& p) {
  std::map<std::uint64_t, std::string> functionName;
  for (const auto& f : p.functions) functionName[f.id] = f.name;
  std::map<std::uint64_t, std::string> locationName;
  // The first line alone names a location, which is enough because makeProfile gives each location
  // exactly one. A location without lines makes at() throw.
  for (const auto& l : p.locations) locationName[l.id] = functionName[l.lines.at(0).functionId];
  std::map<std::string, std::vector<std::int64_t>> out;
  for (const auto& s : p.samples) {
    std::string key;
    for (auto id : s.locationIds) key += locationName[id] + ";";
    // Only the text value of a label is spelled out, so a numeric label such as bytes=64 appears
    // as "[bytes=]".
    for (const auto& l : s.labels) key += "[" + l.key + "=" + l.str + "]";
    // A repeated key means that equal stacks were not added up; without this check the later
    // sample would silently overwrite the earlier one.
    EXPECT_FALSE(out.contains(key)) << "two samples with the key " << key;
    out[key] = s.values;
  }
  return out;
}

// The alloc stack gives 15 - (10 + 2) = 3 and 150 - (100 + 20) = 30. The buf stack cancels out and
// idle is zero from the start, so both vanish. The conn stack exists only in `before` and must
// come out negative, not be dropped.
TEST(DeltaProfile, SubtractsDropsZerosAndKeepsNegatives) {
  Profile before = makeProfile({{{"alloc", "main"}, {10, 100}},
                                {{"buf", "main"}, {5, 50}},
                                {{"conn", "main"}, {1, 1}},
                                {{"alloc", "main"}, {2, 20}}},  // same stack twice: adds up
                               0, 0x400000);
  Profile after = makeProfile({{{"buf", "main"}, {5, 50}},
                               {{"alloc", "main"}, {15, 150}},
                               {{"done", "main"}, {2, 20}},
                               {{"idle", "main"}, {0, 0}}},
                              1000, 0x7f0000);  // other ids, loaded elsewhere
  before.timeNanos = 1'000;
  after.timeNanos = 6'000;
  // With both input durations at zero, the 5'000 expected below can only come from the two times,
  // 6'000 - 1'000.
  before.durationNanos = after.durationNanos = 0;

  auto delta = deltaProfile(before, after);
  ASSERT_TRUE(delta) << delta.error().text;
  const std::map<std::string, std::vector<std::int64_t>> want = {
      {"alloc;main;", {3, 30}},
      {"conn;main;", {-1, -1}},
      {"done;main;", {2, 20}},
  };
  EXPECT_EQ(byStack(*delta), want);
  EXPECT_EQ(delta->timeNanos, 6'000);
  EXPECT_EQ(delta->durationNanos, 5'000);
  EXPECT_EQ(delta->period, 524288);
  EXPECT_EQ(delta->sampleTypes, before.sampleTypes);
  EXPECT_TRUE(validateProfile(*delta));

  // Negative values survive the wire.
  auto back = decodeProfile(encodeProfile(*delta));
  ASSERT_TRUE(back);
  EXPECT_EQ(byStack(*back), want);
}

// The two io-1 samples add up to 1 + 1 = 2 and 8 + 8 = 16 although their labels are listed in
// opposite order. byStack prints labels in stored order, so the expected key also requires "bytes"
// before "thread" in the result.
TEST(MergeProfiles, KeepsSamplesWithDifferentLabelsApart) {
  const Label io1{"thread", "io-1", 0, ""};
  const Label io2{"thread", "io-2", 0, ""};
  const Label size{"bytes", "", 64, "bytes"};
  Profile a = makeProfile({{{"read", "main"}, {1, 8}, {io1, size}}}, 0, 0x1000);
  Profile b = makeProfile({{{"read", "main"}, {1, 8}, {size, io1}},  // same labels, other order
                           {{"read", "main"}, {4, 32}, {io2}}},
                          50, 0x1000);
  const Profile inputs[] = {a, b};
  auto merged = mergeProfiles(inputs);
  ASSERT_TRUE(merged) << merged.error().text;
  const std::map<std::string, std::vector<std::int64_t>> want = {
      {"read;main;[bytes=][thread=io-1]", {2, 16}},
      {"read;main;[thread=io-2]", {4, 32}},
  };
  EXPECT_EQ(byStack(*merged), want);
  // The inputs number the same two functions 1, 2 and 51, 52, so these counts show that records
  // are matched by content and not by id.
  EXPECT_EQ(merged->functions.size(), 2u);
  EXPECT_EQ(merged->locations.size(), 2u);
  EXPECT_EQ(merged->mappings.size(), 1u);
}

TEST(MergeProfiles, RefusesIncompatibleProfiles) {
  Profile a = makeProfile({{{"f"}, {1, 1}}}, 0, 0x1000);
  Profile otherTypes = a;
  otherTypes.sampleTypes[1].unit = "count";
  Profile otherPeriodType = a;
  otherPeriodType.periodType = {"cpu", "nanoseconds"};
  for (const auto& b : {otherTypes, otherPeriodType}) {
    auto r = deltaProfile(a, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the profiles do not measure the same values");
  }
  EXPECT_FALSE(mergeProfiles(std::span<const Profile>{}));
}

TEST(MergeProfiles, RefusesInputsThatReferToNothing) {
  const Profile good = makeProfile({{{"alloc", "main"}, {1, 8}}}, 0, 0x1000);
  struct Case {
    const char* name;
    void (*breakIt)(Profile&);
  };
  // In `good`, alloc has id 1 and main id 2, so 7 and 9 name nothing. Clearing the id of the
  // second location also leaves the sample's reference to 2 without a target.
  const Case cases[] = {
      {"sample refers to a missing location", [](Profile& p) { p.samples[0].locationIds[0] = 7; }},
      {"sample refers to location 0", [](Profile& p) { p.samples[0].locationIds[1] = 0; }},
      {"line refers to a missing function",
       [](Profile& p) { p.locations[0].lines[0].functionId = 9; }},
      {"location without an id", [](Profile& p) { p.locations[1].id = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile broken = good;
    c.breakIt(broken);
    // Each broken profile is tried on both sides, since either input may be the bad one.
    EXPECT_FALSE(deltaProfile(broken, good));
    EXPECT_FALSE(deltaProfile(good, broken));
  }
  // The undamaged profile passes, which ties the failures above to the damage. Subtracted from
  // itself it leaves only zeros, hence no samples.
  auto ok = deltaProfile(good, good);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(ok->samples.empty());
}

}  // namespace
}  // namespace ombrix::cpprof
