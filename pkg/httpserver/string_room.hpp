#pragma once
// Growing a string by bytes the caller writes itself, without clearing them first.
#include <cstddef>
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

// Copies the bytes of `from` to `to` and returns the end of the copy.
inline char* copyBytes(char* to, std::string_view from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
  return to + from.size();
}

}  // namespace ombrix::httpserver
