#pragma once
// The coroutine profile: every live server task (the serving task and one per connection)
// with where it waits. Tasks are coroutines without stacks of their own, so a task's "stack"
// is the pair (what it waits for, which task it is).
#include <string>

#include "pkg/cpprof/profile.hpp"

namespace ombrix::cpprof {

// This program's word for its lightweight tasks, and so the profile's name.
inline constexpr char kTaskProfileName[] = "coroutine";

std::size_t taskCount();
Profile taskProfile();
// debug 1: counted stacks; debug 2 and above: every task in the crash-dump form.
std::string taskProfileText(int debug);

}  // namespace ombrix::cpprof
