/*
 * Plain value types that refer to each other by id, not by pointer: a sample lists location ids,
 * and a location names its mapping and, through its lines, its functions. The default id 0 stands
 * for no object, so real ids start at 1. Equality compares member by member, so two profiles with
 * the same content but different ids or order are not equal.
 */
#pragma once
// A profile in memory, shaped like the profile.proto message but with its strings resolved:
// the encoder builds the string table, the decoder resolves it away.
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::cpprof {

struct ValueType {
  std::string type;
  std::string unit;
  bool operator==(const ValueType&) const = default;
};

struct Label {
  std::string key;
  std::string str;
  std::int64_t num = 0;
  std::string numUnit;
  bool operator==(const Label&) const = default;
};

struct Sample {
  std::vector<std::uint64_t> locationIds;  // leaf first
  std::vector<std::int64_t> values;        // one per sample type
  std::vector<Label> labels;
  bool operator==(const Sample&) const = default;
};

struct Mapping {
  std::uint64_t id = 0;
  std::uint64_t memoryStart = 0;
  std::uint64_t memoryLimit = 0;
  std::uint64_t fileOffset = 0;
  std::string filename;
  std::string buildId;
  // ProfileBuilder sets this for each region it reads and clears it when a location inside has no
  // symbol.
  bool hasFunctions = false;
  bool hasFilenames = false;
  bool hasLineNumbers = false;
  bool hasInlineFrames = false;
  bool operator==(const Mapping&) const = default;
};

struct Line {
  std::uint64_t functionId = 0;
  std::int64_t line = 0;
  std::int64_t column = 0;
  bool operator==(const Line&) const = default;
};

struct Location {
  std::uint64_t id = 0;
  // Stays 0 when no mapping holds the address, as with named frames, whose address is 0 too.
  std::uint64_t mappingId = 0;
  std::uint64_t address = 0;
  std::vector<Line> lines;  // innermost inlined function first
  bool isFolded = false;
  bool operator==(const Location&) const = default;
};

struct Function {
  std::uint64_t id = 0;
  std::string name;
  // Equal to name when ProfileBuilder had no symbol to take it from.
  std::string systemName;
  std::string filename;
  std::int64_t startLine = 0;
  bool operator==(const Function&) const = default;
};

struct Profile {
  std::vector<ValueType> sampleTypes;
  std::vector<Sample> samples;
  std::vector<Mapping> mappings;
  std::vector<Location> locations;
  std::vector<Function> functions;
  std::string dropFrames;
  std::string keepFrames;
  std::int64_t timeNanos = 0;
  std::int64_t durationNanos = 0;
  ValueType periodType;
  std::int64_t period = 0;
  std::vector<std::string> comments;
  std::string defaultSampleType;
  std::string docUrl;
  bool operator==(const Profile&) const = default;
};

}  // namespace ombrix::cpprof
