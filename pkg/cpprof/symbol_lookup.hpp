#pragma once
// The symbol route's input: words separated by "+", read through a fixed buffer, each one a
// code address to name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cpprof/parse_number.hpp"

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

// Reads the input as it arrives into the addresses it asks to name, in their order. Words
// that are not a number, are 0 or lie outside every function (as `known` tells) name
// nothing and are dropped as they are read; an address kept takes 8 bytes, about what the
// digits of a code address and its "+" took on the wire.
template <typename Known>
class SymbolAddressReader {
 public:
  explicit SymbolAddressReader(Known known) : known_(std::move(known)) {}

  // False once a word has outgrown the read buffer: the input ends there.
  bool feed(std::string_view data) {
    return words_.feed(data, [this](std::string_view w) { keep(w); });
  }
  void finish() {
    words_.finish([this](std::string_view w) { keep(w); });
  }
  const std::vector<std::uint64_t>& addresses() const { return addresses_; }

 private:
  void keep(std::string_view word) {
    const auto address = parseUintAnyBase(word);
    if (address && *address != 0 && known_(*address)) addresses_.push_back(*address);
  }

  Known known_;
  SymbolWordReader words_;
  std::vector<std::uint64_t> addresses_;
};

// Whether the address lies inside a function of the process.
bool namesFunction(std::uint64_t address);
// Appends "0x4011f0 ombrix::run()\n" for an address inside a known function; nothing for
// another address.
void appendSymbolLine(std::string& out, std::uint64_t address);
// The line of a word: nothing for a word that is not a number, is 0, or names no function.
std::string symbolLine(std::string_view word);

}  // namespace ombrix::cpprof
