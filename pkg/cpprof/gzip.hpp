#pragma once
// gzip framing for profiles, through zlib.
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {

// Profiles are large and short-lived: the fastest level is the customary choice.
Result<std::string> gzipCompress(std::string_view data);

// Inflates a gzip stream; output beyond maxOutput is an error rather than a memory hazard.
Result<std::string> gzipDecompress(std::string_view data, std::size_t maxOutput);

}  // namespace ombrix::cpprof
