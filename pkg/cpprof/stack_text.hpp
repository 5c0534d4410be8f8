#pragma once
// The pieces of the legacy text profiles (debug=1): the address list of a record and the
// commented frame lines under it.
#include <cstdint>
#include <span>
#include <string>

namespace ombrix::cpprof {

// " @ 0x4011f0 0x401a2b" - return addresses as captured.
std::string addressList(std::span<const std::uintptr_t> stack);

// "#\t0x4011ef\tombrix::run()+0x1f\n" per frame that has a name.
std::string frameLines(std::span<const std::uintptr_t> stack);

std::string hex(std::uint64_t v);

}  // namespace ombrix::cpprof
