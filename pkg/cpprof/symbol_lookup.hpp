#pragma once
// The symbol route's input: words separated by "+", read through a fixed buffer, each one a
// code address to name.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::cpprof {

inline constexpr std::size_t kSymbolReadBuffer = 4096;
// What a word too long for the read buffer is reported as, after "reading request: ".
inline constexpr char kWordTooLong[] = "a word is longer than the 4096-byte read buffer";

// Splits input into words as it arrives. A word (with its "+") must fit the buffer.
class SymbolWordReader {
 public:
  // Feeds more input; calls onWord for each finished word. Returns false once a word has
  // outgrown the buffer; that word is still handed over, as the last one.
  template <typename OnWord>
  bool feed(std::string_view data, OnWord&& onWord) {
    for (char c : data) {
      if (c == '+') {
        onWord(std::string_view(word_));
        word_.clear();
        continue;
      }
      word_ += c;
      if (word_.size() >= kSymbolReadBuffer) {
        onWord(std::string_view(word_));
        word_.clear();
        return false;
      }
    }
    return true;
  }
  // The end of the input finishes the last word (which may be empty).
  template <typename OnWord>
  void finish(OnWord&& onWord) {
    onWord(std::string_view(word_));
    word_.clear();
  }

 private:
  std::string word_;
};

// "0x4011f0 ombrix::run()\n" for an address inside a known function; nothing for a word that
// is not a number, is 0, or names no function.
std::string symbolLine(std::string_view word);

}  // namespace ombrix::cpprof
