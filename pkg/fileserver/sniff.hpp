#pragma once
// Content sniffing: the media type of content whose type is not otherwise known, decided
// from its first bytes by an ordered list of signatures (WHATWG MIME Sniffing).
#include <cstddef>
#include <string_view>

namespace ombrix::fileserver {

// Only this many leading bytes are ever looked at.
inline constexpr std::size_t kSniffLength = 512;

// Always gives a type; "application/octet-stream" when no signature matches. The text
// returned is a constant of this program, never a view into data.
std::string_view detectContentType(std::string_view data);

// The same answer found the slow way, every signature tried in turn: what the quick way is
// checked against.
std::string_view detectContentTypeTryingEvery(std::string_view data);

}  // namespace ombrix::fileserver
