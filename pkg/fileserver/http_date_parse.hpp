#pragma once
// Reading HTTP dates (RFC 9110 section 5.6.7). Three forms are accepted, tried in order:
//   IMF-fixdate  Sun, 06 Nov 1994 08:49:37 GMT
//   RFC 850      Sunday, 06-Nov-94 08:49:37 GMT
//   asctime      Sun Nov  6 08:49:37 1994
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrix::fileserver {

// Whole seconds since the Unix epoch, or nothing when the text fits none of the forms.
// A fraction of a second after the seconds is accepted and dropped.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace ombrix::fileserver
