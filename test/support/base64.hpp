/*
 * Packs up to three bytes at a time into a 24-bit group and writes it as four 6-bit digits; empty
 * input gives an empty string.
 */
#pragma once
// Standard Base64 with "=" padding, for the Authorization values that tests send.
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::testsupport {

inline std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Without the unsigned cast, bytes from 0x80 up could sign-extend and spoil the group's higher
    // bits.
    std::uint32_t group = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) group |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) group |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[group >> 18 & 63];
    out += kDigits[group >> 12 & 63];
    // Missing bytes leave zero bits: "M" makes 0x4D0000, digits 19 and 16, so "TQ==".
    out += i + 1 < in.size() ? kDigits[group >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

}  // namespace ombrix::testsupport
