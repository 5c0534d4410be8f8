#pragma once
// Merging profiles of one kind, and the delta of two snapshots taken some time apart.
#include <span>

#include "pkg/cpprof/profile.hpp"
#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {

// Samples with the same stack and labels add up; samples whose values are all zero are
// dropped. The inputs must share sample types and period type.
Result<Profile> mergeProfiles(std::span<const Profile> inputs);

// `after` minus `before`, carrying `after`'s time and the span between the two as duration.
Result<Profile> deltaProfile(const Profile& before, const Profile& after);

}  // namespace ombrix::cpprof
