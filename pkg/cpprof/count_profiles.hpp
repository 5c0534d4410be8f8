#pragma once
// The profiles that count stacks: thread creation, and the contention profiles (block,
// mutex), which stay empty because nothing in this program switches their recording on.
#include <string>
#include <string_view>

#include "pkg/cpprof/profile.hpp"

namespace ombrix::cpprof {

Profile threadCreateProfile();
std::string threadCreateText();

// contentions/count and delay/nanoseconds, with no samples.
Profile contentionProfile();
// kind is "contention" for block, "mutex" for mutex.
std::string contentionText(std::string_view kind);

}  // namespace ombrix::cpprof
