#pragma once
// Looking at four or eight bytes of a text at once: whether one of them is below a limit or
// is a given byte. Words are loaded with memcpy, so a text needs no alignment.
#include <cstdint>
#include <cstring>

namespace ombrix::httpserver {

template <class Word>
inline constexpr Word kByteOnes = static_cast<Word>(0x0101010101010101u);
template <class Word>
inline constexpr Word kByteHighs = static_cast<Word>(0x8080808080808080u);

// Nonzero when one of the word's bytes is below `limit` (at most 128); never zero when one
// is. A byte's high bit may also be set for a byte above the limit that follows one below
// it, so a nonzero word says where to look closer, not which byte it is.
template <class Word>
constexpr Word anyByteBelow(Word word, unsigned limit) {
  return static_cast<Word>((word - kByteOnes<Word> * limit) & ~word & kByteHighs<Word>);
}

// Nonzero when one of the word's bytes is `byte`; never zero when one is.
template <class Word>
constexpr Word anyByteIs(Word word, unsigned char byte) {
  return anyByteBelow(static_cast<Word>(word ^ (kByteOnes<Word> * byte)), 1);
}

template <class Word>
Word loadWord(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace ombrix::httpserver
