#pragma once
// profile.proto serialization of a Profile, both ways, and the consistency checks that
// profile readers apply.
#include <string>
#include <string_view>

#include "pkg/cpprof/profile.hpp"
#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {

// The serialized (uncompressed) Profile message.
std::string encodeProfile(const Profile& p);

// Parses an uncompressed Profile message; string indices must be in range and the string
// table must start with the empty string.
Result<Profile> decodeProfile(std::string_view bytes);

// Ids non-zero and unique, every reference resolvable, one value per sample type.
Result<void> validateProfile(const Profile& p);

// validateProfile, and what this program's own profiles promise on top: a location with an
// address belongs to a mapping, and a function named by a bare address ("0x4234784a6e75322d")
// sits at a location inside one of the mappings. Such a name outside every mapping means that
// a stack walk took a word of data for a return address.
Result<void> validateOwnProfile(const Profile& p);

}  // namespace ombrix::cpprof
