#include "credentials.hpp"

#include <array>

namespace ombrix::httpshare {
namespace {

constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> t{};
  // -1 marks a character outside the alphabet, so decodeBase64 refuses it with one sign test.
  t.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  // Line breaks are skipped: a text without any, the usual one, is read where it lies.
  std::string withoutBreaks;
  std::string_view clean = text;
  if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos) {
    withoutBreaks.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') withoutBreaks.push_back(c);
    clean = withoutBreaks;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  if (clean.empty()) return out;
  auto digit = [&](std::size_t i) { return kDecode[static_cast<unsigned char>(clean[i])]; };
  // Every group but the last has four digits; one outside the alphabet is -1.
  const std::size_t last = clean.size() - 4;
  out.resize(last / 4 * 3);
  char* to = out.data();
  for (std::size_t i = 0; i < last; i += 4) {
    const int d0 = digit(i), d1 = digit(i + 1), d2 = digit(i + 2), d3 = digit(i + 3);
    if ((d0 | d1 | d2 | d3) < 0) return std::nullopt;
    const unsigned n = (static_cast<unsigned>(d0) << 18) | (static_cast<unsigned>(d1) << 12) |
                       (static_cast<unsigned>(d2) << 6) | static_cast<unsigned>(d3);
    *to++ = static_cast<char>(n >> 16);
    *to++ = static_cast<char>((n >> 8) & 0xff);
    *to++ = static_cast<char>(n & 0xff);
  }
  // The last group: "=" only at its end, and never in its first two places.
  int v[4];
  int pads = 0;
  for (int k = 0; k < 4; ++k) {
    char c = clean[last + static_cast<std::size_t>(k)];
    if (c == '=') {
      if (k < 2) return std::nullopt;
      ++pads;
      v[k] = 0;
      continue;
    }
    if (pads > 0) return std::nullopt;
    v[k] = kDecode[static_cast<unsigned char>(c)];
    if (v[k] < 0) return std::nullopt;
  }
  unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
               (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
  out.push_back(static_cast<char>(n >> 16));
  if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
  if (pads < 1) out.push_back(static_cast<char>(n & 0xff));
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of each pair of bytes, so it ends at zero only when all pairs
  // match.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<PresentedCredentials> presentedCredentials(std::string_view authorization) {
  auto blank = authorization.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;  // the scheme word is not examined
  auto decoded = decodeBase64(authorization.substr(blank + 1));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return PresentedCredentials{std::move(*decoded), colon};
}

bool credentialsMatch(const PresentedCredentials& presented, std::string_view username,
                      std::string_view password) {
  // Both comparisons always run, so the time does not tell which part was wrong; a length
  // that differs ends a comparison at once.
  bool userOk = constantTimeEqual(presented.user(), username);
  bool passOk = constantTimeEqual(presented.password(), password);
  return userOk & passOk;
}

bool credentialsMatch(std::string_view authorization, std::string_view username,
                      std::string_view password) {
  auto presented = presentedCredentials(authorization);
  return presented && credentialsMatch(*presented, username, password);
}

}  // namespace ombrix::httpshare
