#pragma once
// The chunked request body, decoded without I/O. The connection offers the bytes it has; the
// decoder takes what it can and answers with body data, "need more", "done" (after the
// trailer section) or an error.
//
//   chunk     = size-in-hex [ ";" extension ] (CR)LF data (CR)LF
//   last      = "0" [ ";" extension ] (CR)LF *( trailer-field (CR)LF ) (CR)LF
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::httpserver {

// Longest size or trailer line, line feed included.
inline constexpr std::size_t kMaxChunkLine = 4096;

class ChunkedDecoder {
 public:
  enum class Step { data, needMore, done, error };
  struct Outcome {
    Step step;
    std::size_t consumed;   // bytes of the input taken
    std::string_view data;  // with Step::data: body bytes, a view into the input
  };

  // Takes bytes from `in`, at most `maxData` bytes of body data at a time.
  Outcome feed(std::string_view in, std::size_t maxData);
  // Why the body was refused, after Step::error.
  std::string_view error() const { return error_; }
  bool done() const { return state_ == State::done; }

 private:
  enum class State { size, data, dataEnd, trailer, done, failed };
  Outcome takeLine(std::string_view in);
  Step endOfLine(std::string_view line);
  Step sizeLine(std::string_view line);
  Step fail(std::string_view why);

  State state_ = State::size;
  uint64_t remaining_ = 0;  // data bytes left in the current chunk
  std::string line_;        // a line that arrived in pieces
  std::string_view error_;
};

}  // namespace ombrix::httpserver
