/*
 * Runs a state machine over the bytes offered: chunk data is handed back as views into the input,
 * while size lines, the line ends after data and trailer lines are gathered up to their line feed
 * and then judged. feed goes through lines on its own and returns on body data, lack of input, the
 * end or an error, so the caller drops the consumed bytes and calls again after data. The done and
 * failed states are final.
 */
#include "chunked_decoder.hpp"

#include <algorithm>

#include "hex_digit.hpp"
#include "request_parser.hpp"

namespace ombrix::httpserver {
namespace {

constexpr std::string_view kBadEncoding = "malformed chunked encoding";
constexpr std::string_view kBadTrailer = "malformed chunked trailer";
// Sixteen hex digits could overflow the arithmetic of lengths; no body is that long.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 62;

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::fail(std::string_view why) {
  state_ = State::failed;
  error_ = why;
  return Step::error;
}

ChunkedDecoder::Outcome ChunkedDecoder::feed(std::string_view in, std::size_t maxData) {
  std::size_t taken = 0;
  while (true) {
    switch (state_) {
      case State::done:
        return {Step::done, taken, {}};
      case State::failed:
        return {Step::error, taken, {}};
      case State::data: {
        // A maxData of 0 also gives needMore, even with input left, since no data could be handed
        // out.
        if (in.size() == taken || maxData == 0) return {Step::needMore, taken, {}};
        std::size_t n =
            std::min({in.size() - taken, maxData, static_cast<std::size_t>(remaining_)});
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::dataEnd;
        return {Step::data, taken + n, in.substr(taken, n)};
      }
      default: {
        Outcome line = takeLine(in.substr(taken));
        taken += line.consumed;
        if (line.step != Step::data) return {line.step, taken, {}};
      }
    }
  }
}

// Gathers one line; Step::data here means "a line was handled, go on".
ChunkedDecoder::Outcome ChunkedDecoder::takeLine(std::string_view in) {
  auto nl = in.find('\n');
  std::size_t piece = nl == std::string_view::npos ? in.size() : nl;
  // The 1 stands for the line feed, so at most 4095 bytes may come before it, counted over all
  // pieces of the line.
  if (line_.size() + piece + 1 > kMaxChunkLine)
    return {fail(state_ == State::trailer ? kBadTrailer : kBadEncoding), in.size(), {}};
  if (nl == std::string_view::npos) {
    line_.append(in);
    return {Step::needMore, in.size(), {}};
  }
  std::string_view line = in.substr(0, nl);
  if (!line_.empty()) {
    line_.append(line);
    line = line_;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Step s = endOfLine(line);
  // Cleared only now, because line may be a view into it.
  line_.clear();
  // endOfLine answers needMore for a line that was accepted; feed's loop goes on only when it sees
  // data.
  return {s == Step::needMore ? Step::data : s, nl + 1, {}};
}

ChunkedDecoder::Step ChunkedDecoder::endOfLine(std::string_view line) {
  switch (state_) {
    case State::size:
      return sizeLine(line);
    case State::dataEnd:  // the line end after a chunk's data
      if (!line.empty()) return fail(kBadEncoding);
      state_ = State::size;
      return Step::needMore;
    case State::trailer:
      if (line.empty()) {
        state_ = State::done;
        return Step::done;
      }
      if (!validTrailerLine(line)) return fail(kBadTrailer);
      return Step::needMore;
    default:
      return fail(kBadEncoding);
  }
}

ChunkedDecoder::Step ChunkedDecoder::sizeLine(std::string_view line) {
  if (auto semi = line.find(';'); semi != std::string_view::npos) {
    if (!validFieldValue(line.substr(semi + 1))) return fail(kBadEncoding);
    line = line.substr(0, semi);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // Sixteen hex digits are the most that fit in 64 bits, so the sum below cannot overflow. "1A"
  // gives 1 * 16 + 10 = 26.
  if (line.empty() || line.size() > 16) return fail(kBadEncoding);
  uint64_t size = 0;
  for (char c : line) {
    int d = hexDigitValue(c);
    if (d < 0) return fail(kBadEncoding);
    size = size * 16 + static_cast<uint64_t>(d);
  }
  if (size >= kMaxChunkSize) return fail(kBadEncoding);
  remaining_ = size;
  state_ = size == 0 ? State::trailer : State::data;
  return Step::needMore;
}

}  // namespace ombrix::httpserver
