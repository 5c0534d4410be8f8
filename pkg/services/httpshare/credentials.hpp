#pragma once
// Basic credentials: "scheme base64(user:password)", checked without early exits.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::httpshare {

// Standard Base64 with "=" padding; CR and LF are skipped. Empty on malformed input.
std::optional<std::string> decodeBase64(std::string_view text);
// Compares in time that depends only on the lengths, not on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b);
// What an Authorization value presents: its decoded "user:password" text, split at the
// first colon.
struct PresentedCredentials {
  std::string text;
  std::size_t colon = 0;
  std::string_view user() const { return std::string_view(text).substr(0, colon); }
  std::string_view password() const { return std::string_view(text).substr(colon + 1); }
};
// Nothing when the value is not a scheme word, a blank and the Base64 form of a text with
// a colon. All the work that grows with the value is done here.
std::optional<PresentedCredentials> presentedCredentials(std::string_view authorization);
// True when they are exactly this user name and password; as quick for a megabyte as for a
// byte that it was given.
bool credentialsMatch(const PresentedCredentials& presented, std::string_view username,
                      std::string_view password);
// True when the Authorization value carries exactly this user name and password.
bool credentialsMatch(std::string_view authorization, std::string_view username,
                      std::string_view password);

}  // namespace ombrix::httpshare
