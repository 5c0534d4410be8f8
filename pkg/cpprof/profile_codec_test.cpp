/*
 * Pins the profile codec with exact output bytes, a full round trip, and wire data built by hand
 * with ProtoWriter in forms that encodeProfile does not produce, then checks the two validators.
 * The validator cases start from a fresh smallCpuProfile and damage it, so a failure points at the
 * named change. Error texts are compared in full, prefix included, which means that rewording a
 * message in the codec needs the same edit here. Decoding and validating are tested apart because
 * decodeProfile checks the wire form, not whether ids refer to anything.
 */
#include "pkg/cpprof/profile_codec.hpp"

#include <gtest/gtest.h>

#include "pkg/cpprof/profile_fields.hpp"

namespace ombrix::cpprof {
namespace {

// Gives two uppercase digits per byte with a space between bytes, so a mismatch prints as readable
// text.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xA7 would be negative and c >>
  // 4 would index before the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The small CPU profile used as the reference example of the format: two functions, one
// sample of three ticks.
Profile smallCpuProfile() {
  Profile p;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  // Location ids run from the innermost frame outwards, so this stack is work called by main.
  // Three ticks at a period of 10,000,000 ns give the second value, 30,000,000.
  p.samples = {{{2, 1}, {3, 30'000'000}, {}}};
  p.mappings.resize(1);
  p.mappings[0].id = 1;
  p.mappings[0].hasFunctions = true;
  p.locations = {{.id = 1, .mappingId = 1, .lines = {{1, 10, 0}}},
                 {.id = 2, .mappingId = 1, .lines = {{2, 20, 0}}}};
  p.functions = {{1, "main", "main", "/src/app.cc", 0}, {2, "work", "work", "/src/app.cc", 0}};
  p.timeNanos = 1'700'000'000'000'000'000;
  p.durationNanos = 1'000'000'000;
  p.periodType = {"cpu", "nanoseconds"};
  p.period = 10'000'000;
  return p;
}

TEST(EncodeProfile, StartsWithTheReferenceBytes) {
  const auto bytes = encodeProfile(smallCpuProfile());
  // The 37 bytes end inside the first location. In the sample, 0A 02 02 01 is the packed stack {2,
  // 1}, and 03 80 87 A7 0E packs 3 and 30,000,000. String indices follow first use: samples 1,
  // count 2, cpu 3, nanoseconds 4. The mapping body is four bytes long because its zero fields are
  // not written.
  EXPECT_EQ(hex(bytes.substr(0, 37)),
            "0A 04 08 01 10 02 0A 04 08 03 10 04 12 0B 0A 02 02 01 12 05 03 80 87 A7 0E "
            "1A 04 08 01 38 01 22 0A 08 01 10 01");
}

TEST(EncodeProfile, RoundTripsThroughTheDecoder) {
  Profile p = smallCpuProfile();
  // Adds negative values, a text label and a number label with a unit, none of which the small
  // profile has.
  p.samples.push_back(
      {{1}, {-1, -10'000'000}, {{"thread", "io-1", 0, ""}, {"bytes", "", 512, "bytes"}}});
  p.mappings[0] = {1,        0x400000, 0x500000, 0x1000, "/usr/bin/ombrix",
                   "abc123", true,     false,    false,  false};
  p.locations[0].address = 0x401234;
  p.locations[1].isFolded = true;
  p.locations[1].lines.push_back({1, 11, 3});
  // The repeated comment must survive as a third entry although both copies share one string table
  // index.
  p.comments = {"first", "second", "first"};
  p.dropFrames = "runtime\\..*";
  p.keepFrames = "keep";
  p.defaultSampleType = "cpu";
  p.docUrl = "https://example.invalid/doc";
  const auto decoded = decodeProfile(encodeProfile(p));
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(*decoded, p);
  EXPECT_TRUE(validateProfile(*decoded));
}

TEST(DecodeProfile, AcceptsUnpackedRepeatedFieldsAndStringTableFirst) {
  ProtoWriter sample;
  // A lone varint under a repeated field number is the unpacked form; encodeProfile writes these
  // two fields packed.
  sample.uint64Field(field::sample::kLocationId, 1);
  sample.uint64Field(field::sample::kValue, 7);
  ProtoWriter vt;
  vt.uint64Field(field::value_type::kType, 1);
  vt.uint64Field(field::value_type::kUnit, 2);
  ProtoWriter loc;
  loc.uint64Field(field::location::kId, 1);
  ProtoWriter w;
  w.bytesField(field::profile::kStringTable, "");
  w.bytesField(field::profile::kStringTable, "objects");
  w.bytesField(field::profile::kStringTable, "count");
  w.bytesField(field::profile::kSampleType, vt.bytes());
  w.bytesField(field::profile::kSample, sample.bytes());
  w.bytesField(field::profile::kLocation, loc.bytes());
  w.uint64Field(99, 5);  // an unknown field is skipped
  const auto p = decodeProfile(w.bytes());
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_EQ(p->samples.size(), 1u);
  EXPECT_EQ(p->samples[0].locationIds, std::vector<std::uint64_t>{1});
  EXPECT_EQ(p->samples[0].values, std::vector<std::int64_t>{7});
  EXPECT_EQ(p->sampleTypes[0], (ValueType{"objects", "count"}));
}

TEST(DecodeProfile, RejectsBadStringTablesAndTruncation) {
  // Cutting three bytes off this, as the last case does, leaves one byte of the final table entry,
  // work, whose length still says four.
  const auto good = encodeProfile(smallCpuProfile());
  ProtoWriter noEmptyFirst;
  noEmptyFirst.bytesField(field::profile::kStringTable, "x");
  ProtoWriter outOfRange;
  // The table below has one entry, so index 0 is the only one that resolves.
  outOfRange.uint64Field(field::profile::kDefaultSampleType, 5);
  outOfRange.bytesField(field::profile::kStringTable, "");
  ProtoWriter wrongType;
  // A sample must be length-delimited, not a varint. The string table is valid, so the first pass
  // succeeds and the second one fails.
  wrongType.uint64Field(field::profile::kSample, 1);
  wrongType.bytesField(field::profile::kStringTable, "");
  const std::string firstNotEmpty = "the string table's first entry is not the empty string";
  const std::pair<std::string, std::string> cases[] = {
      {"", firstNotEmpty},
      {noEmptyFirst.bytes(), firstNotEmpty},
      {outOfRange.bytes(), "a string index past the end of the string table"},
      {wrongType.bytes(), "a known field in the wrong encoding"},
      {good.substr(0, good.size() - 3), "a field runs past the end of the data"},
  };
  for (const auto& [bytes, want] : cases) {
    const auto p = decodeProfile(bytes);
    ASSERT_FALSE(p) << hex(bytes);
    EXPECT_EQ(p.error().text, "unreadable profile data: " + want) << hex(bytes);
  }
}

TEST(ValidateProfile, FindsBrokenReferences) {
  struct Case {
    const char* name;
    void (*breakIt)(Profile&);
    const char* want;
  };
  // The expected texts also fix the order of the checks. Giving both locations id 1 leaves the
  // sample's location 2 missing, yet the duplicate must be reported; a zeroed id likewise comes
  // before the references it breaks.
  const Case cases[] = {
      {"value count", [](Profile& p) { p.samples[0].values.pop_back(); },
       "sample value count 1 where the profile has 2 value types"},
      {"missing location", [](Profile& p) { p.samples[0].locationIds.push_back(9); },
       "a sample refers to missing location 9"},
      {"sample refers to location 0", [](Profile& p) { p.samples[0].locationIds[1] = 0; },
       "a sample refers to missing location 0"},
      {"function without an id", [](Profile& p) { p.functions[0].id = 0; }, "a function with id 0"},
      {"location without an id", [](Profile& p) { p.locations[0].id = 0; }, "a location with id 0"},
      {"mapping without an id", [](Profile& p) { p.mappings[0].id = 0; }, "a mapping with id 0"},
      {"missing mapping", [](Profile& p) { p.locations[1].mappingId = 4; },
       "location 2 refers to missing mapping 4"},
      {"duplicate id", [](Profile& p) { p.locations[1].id = 1; }, "two locations with id 1"},
      {"missing function", [](Profile& p) { p.locations[0].lines[0].functionId = 9; },
       "location 1 refers to missing function 9"},
      {"no sample types", [](Profile& p) { p.sampleTypes.clear(); }, "samples but no value types"},
  };
  EXPECT_TRUE(validateProfile(smallCpuProfile()));
  for (const auto& c : cases) {
    Profile p = smallCpuProfile();
    c.breakIt(p);
    auto r = validateProfile(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, std::string("inconsistent profile: ") + c.want) << c.name;
  }
}

TEST(ValidateOwnProfile, BareAddressNamesOnlyInsideAMapping) {
  struct Case {
    const char* name;
    std::string functionName;
    std::uint64_t address;
    bool ok;
  };
  // The mapping covers [0x400000, 0x500000).
  const Case cases[] = {
      {"symbol", "work", 0x4234784a6e75322d, true},
      {"object and offset", "libc.so.6+0x29d8f", 0x4234784a6e75322d, true},
      {"bare address in the mapping", "0x401234", 0x401234, true},
      {"bare address of a data word", "0x4234784a6e75322d", 0x4234784a6e75322d, false},
      {"bare address just past the mapping", "0x500000", 0x500000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = smallCpuProfile();
    p.mappings[0].memoryStart = 0x400000;
    p.mappings[0].memoryLimit = 0x500000;
    // This location's line refers to function 2, which is functions[1], so the address and the
    // name set here describe the same frame.
    p.locations[1].address = c.address;
    p.functions[1].name = c.functionName;
    auto r = validateOwnProfile(p);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (!r) {
      EXPECT_EQ(r.error().text,
                "function \"" + c.functionName + "\" is named by an address outside every mapping");
    }
  }
  // The checks of readers come first.
  Profile p = smallCpuProfile();
  p.samples[0].locationIds[0] = 0;
  EXPECT_FALSE(validateOwnProfile(p));
  // An address needs a mapping; a named frame without an address does not.
  p = smallCpuProfile();
  p.locations[0].mappingId = 0;
  EXPECT_TRUE(validateOwnProfile(p));
  // The mapping id is still 0 from the step above, so the address alone turns an accepted profile
  // into a refused one.
  p.locations[0].address = 0x401234;
  auto r = validateOwnProfile(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "location 1 has an address but no mapping");
}

}  // namespace
}  // namespace ombrix::cpprof
