#pragma once
// Turns captured stacks into a Profile: one location per code address, one function per
// name, names from the symbolizer, and the executable mappings of the process.
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/cpprof/profile.hpp"

namespace ombrix::cpprof {

class Symbolizer;

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, std::int64_t period,
                 Symbolizer& symbolizer);

  // A stack of code addresses, innermost first. Return addresses point after the call, so
  // they are moved back into it; a leaf taken from an interrupted context is exact already.
  void addStack(std::span<const std::uintptr_t> stack, std::vector<std::int64_t> values,
                bool leafIsExact = false, std::vector<Label> labels = {});
  // A stack of named frames that have no code address (the server's tasks), innermost first.
  void addNamedStack(std::span<const std::string> frames, std::vector<std::int64_t> values,
                     std::vector<Label> labels = {});

  // The finished profile: the caller sets time, duration and the other header fields.
  Profile build();

 private:
  std::uint64_t locationFor(std::uintptr_t address);
  std::uint64_t namedLocation(const std::string& name);
  std::uint64_t functionFor(const std::string& name, const std::string& systemName);
  void addMappings();

  Profile p_;
  Symbolizer& symbolizer_;
  std::unordered_map<std::uintptr_t, std::uint64_t> locationByAddress_;
  std::unordered_map<std::string, std::uint64_t> locationByName_;
  std::unordered_map<std::string, std::uint64_t> functionByName_;
  std::unordered_map<std::uint64_t, bool> symbolized_;  // location id -> had a symbol
};

}  // namespace ombrix::cpprof
