#pragma once
// Basic credentials: "scheme base64(user:password)", checked without early exits.
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::httpshare {

// Standard Base64 with "=" padding; CR and LF are skipped. Empty on malformed input.
std::optional<std::string> decodeBase64(std::string_view text);
// Compares in time that depends only on the lengths, not on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b);
// True when the Authorization value carries exactly this user name and password.
bool credentialsMatch(std::string_view authorization, std::string_view username,
                      std::string_view password);

}  // namespace ombrix::httpshare
