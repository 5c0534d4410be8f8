#pragma once
// The heap and allocs profiles, built from the heap sampler's records.
#include <string>

#include "pkg/cpprof/profile.hpp"

namespace ombrix::cpprof {

enum class HeapView { kLiveObjects, kAllAllocations };

// alloc_objects, alloc_space, inuse_objects, inuse_space, scaled from sampled counts to
// estimates of the real totals. The allocs view asks viewers to show alloc_space first.
Profile heapProfile(HeapView view);

// The legacy text form.
std::string heapProfileText();

}  // namespace ombrix::cpprof
