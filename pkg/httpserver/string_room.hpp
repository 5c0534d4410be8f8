#pragma once
// Growing a string by bytes the caller writes itself, without clearing them first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ombrix::httpserver {

// Makes `s` longer by `n` bytes and returns where they start; the caller writes them.
inline char* appendRoom(std::string& s, std::size_t n) {
  const std::size_t at = s.size();
  const std::size_t size = at + n;
  // The callback answers with the size itself: when the string has to grow, the standard
  // library of g++ 12 hands the callback the new capacity instead of the size asked for,
  // and a callback that returned that would leave stray bytes in the string.
  s.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  return s.data() + at;
}

// Copies the bytes of `from` to `to` and returns the end of the copy. A header's names and
// values are mostly under 32 bytes: those are copied by a few overlapping word moves, without
// a call.
inline char* copyBytes(char* to, std::string_view from) {
  const char* src = from.data();
  const std::size_t n = from.size();
  auto move = [&]<class Word>(Word, std::size_t at) {
    Word w;
    std::memcpy(&w, src + at, sizeof w);
    std::memcpy(to + at, &w, sizeof w);
  };
  if (n > 32) {
    std::memcpy(to, src, n);
  } else if (n >= 16) {
    move(std::uint64_t{}, 0), move(std::uint64_t{}, 8);
    move(std::uint64_t{}, n - 16), move(std::uint64_t{}, n - 8);
  } else if (n >= 8) {
    move(std::uint64_t{}, 0), move(std::uint64_t{}, n - 8);
  } else if (n >= 4) {
    move(std::uint32_t{}, 0), move(std::uint32_t{}, n - 4);
  } else if (n > 0) {
    to[0] = src[0];
    to[n / 2] = src[n / 2];
    to[n - 1] = src[n - 1];
  }
  return to + n;
}

}  // namespace ombrix::httpserver
