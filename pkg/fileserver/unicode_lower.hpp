#pragma once
#include <string>
#include <string_view>

namespace ombrix::fileserver {

// Lower-cases UTF-8 text character by character (simple Unicode case mapping). Bytes that
// are not valid UTF-8 are copied unchanged.
std::string unicodeLower(std::string_view text);

}  // namespace ombrix::fileserver
