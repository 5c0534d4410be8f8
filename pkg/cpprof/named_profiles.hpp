#pragma once
// The six named profiles: each has a name, a count of the records it holds right now, and
// can write itself as a compressed profile.proto or as legacy text.
#include <span>
#include <string>
#include <string_view>

#include "pkg/cpprof/profile.hpp"
#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {

struct NamedProfile {
  std::string_view name;
  std::size_t (*count)();
  Profile (*build)();
  std::string (*text)(int debug);
};

std::span<const NamedProfile> namedProfiles();
const NamedProfile* findNamedProfile(std::string_view name);

// Format 0: the gzip-compressed profile.proto bytes.
Result<std::string> writeCompressed(const Profile& p);
// The bytes for the debug parameter: format 0 for 0, text otherwise.
Result<std::string> writeNamedProfile(const NamedProfile& p, int debug);

}  // namespace ombrix::cpprof
