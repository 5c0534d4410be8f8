/*
 * Checks what the decoder yields and that it does not depend on how the input is cut. decode plays
 * the connection: it feeds pieces, drops what was consumed and gathers the body until the decoder
 * ends or the bytes run out. decodeEveryWay repeats this with different cuts and compares each run
 * with the uncut one, so the tables of good and bad bodies also test the joining of split lines.
 * The last test drives the decoder by hand to show the data limit.
 */
#include "chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::httpserver {
namespace {

using Step = ChunkedDecoder::Step;

struct Decoded {
  Step end = Step::needMore;  // done, error, or needMore when the input ran out
  std::string body;
  std::size_t consumed = 0;
  std::string error;
};

// Offers the bytes to one decoder in pieces cut at `cuts`, as a connection does while they
// arrive, taking at most `maxData` body bytes at a time.
Decoded decode(std::string_view bytes, const std::vector<std::size_t>& cuts,
               std::size_t maxData = 1 << 20) {
  Decoded d;
  ChunkedDecoder dec;
  std::size_t from = 0;
  // Makes one round more than there are cuts: with a cut at 2, five bytes go in as 0 to 2 and then
  // 2 to 5. The cuts must be in rising order.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    std::string_view piece = bytes.substr(from, to - from);
    while (true) {
      auto o = dec.feed(piece, maxData);
      d.consumed += o.consumed;
      piece.remove_prefix(o.consumed);
      if (o.step == Step::data) {
        d.body.append(o.data);
        continue;
      }
      if (o.step == Step::needMore) {
        // Bytes left over here would be lost, as the next piece starts at the cut.
        EXPECT_TRUE(piece.empty());
        break;
      }
      d.end = o.step;
      d.error = std::string(dec.error());
      // The first end or error stops the run, so later bytes are neither offered nor counted.
      return d;
    }
    from = to;
  }
  return d;
}

// Whole, byte by byte, and cut in two at every position: all must agree.
Decoded decodeEveryWay(std::string_view bytes) {
  Decoded whole = decode(bytes, {});
  std::vector<std::size_t> everyByte;
  for (std::size_t n = 1; n < bytes.size(); ++n) everyByte.push_back(n);
  auto check = [&](const Decoded& d, const std::string& how) {
    EXPECT_EQ(d.end, whole.end) << how;
    EXPECT_EQ(d.body, whole.body) << how;
    // After an error the count depends on the cuts: an overlong line, for one, takes the whole
    // piece offered.
    if (whole.end == Step::done) {
      EXPECT_EQ(d.consumed, whole.consumed) << how;
    }
  };
  check(decode(bytes, everyByte, 3), "byte by byte");
  for (std::size_t cut = 1; cut < bytes.size(); ++cut)
    check(decode(bytes, {cut}), "cut at " + std::to_string(cut));
  return whole;
}

TEST(ChunkedDecoder, Bodies) {
  // In the third body "A" announces ten bytes, which the ten digits after it fill exactly.
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"bare line feeds", "3\nabc\n0\n\n", "abc"},
      {"upper-case hex and extension", "A;name=value\r\n0123456789\r\n0;x\r\n\r\n", "0123456789"},
      {"blanks before the line end", "3 \t\r\nabc\r\n0\r\n\r\n", "abc"},
      {"trailers", "1\r\nz\r\n0\r\nChecksum: 1\r\nX-More: two\r\n\r\n", "z"},
      {"empty body", "0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string withNext = c.bytes + "GET / HTTP/1.1\r\n";
    Decoded d = decodeEveryWay(withNext);
    EXPECT_EQ(d.end, Step::done) << c.name;
    EXPECT_EQ(d.body, c.body) << c.name;
    EXPECT_EQ(d.consumed, c.bytes.size()) << c.name;  // the next request stays unread
  }
}

TEST(ChunkedDecoder, Errors) {
  // Seventeen digits are refused for their number, although the value is 1. 4000000000000000 is 2
  // to the power of 62, the smallest size that is too large. With size 2 and data "abc", the "c"
  // stands where the line end should be.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"not hex", "3g\r\nabc\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"empty size", "\r\nabc\r\n", "malformed chunked encoding"},
      {"seventeen digits", "00000000000000001\r\nx\r\n", "malformed chunked encoding"},
      {"too large", "4000000000000000\r\n", "malformed chunked encoding"},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"control byte in extension", "1;a\x01\r\nz\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"stray CR in extension", "1;a\r\r\nz\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"size line too long", std::string("1;") + std::string(5000, 'x') + "\r\n",
       "malformed chunked encoding"},
      {"stray CR in trailer", "0\r\nX: 1\r\r\n\r\n", "malformed chunked trailer"},
      {"trailer without colon", "0\r\nnocolon\r\n\r\n", "malformed chunked trailer"},
      {"trailer name with space", "0\r\nBad Name: 1\r\n\r\n", "malformed chunked trailer"},
      {"trailer too long", "0\r\nX: " + std::string(5000, 'y') + "\r\n\r\n",
       "malformed chunked trailer"},
  };
  for (const auto& c : cases) {
    Decoded d = decodeEveryWay(c.bytes);
    EXPECT_EQ(d.end, Step::error) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

TEST(ChunkedDecoder, StopsAtTheDataLimitAndWaitsForMore) {
  ChunkedDecoder dec;
  // The size line takes 3 bytes and the limit allows 2 of data, so 5 are consumed and the "l" has
  // to be offered again.
  auto o = dec.feed("5\r\nhel", 2);
  ASSERT_EQ(o.step, Step::data);
  EXPECT_EQ(o.data, "he");
  EXPECT_EQ(o.consumed, 5u);
  o = dec.feed("l", 2);
  ASSERT_EQ(o.step, Step::data);
  EXPECT_EQ(o.data, "l");
  // Two of the chunk's five bytes are still due, so empty input leaves the decoder waiting.
  o = dec.feed("", 2);
  EXPECT_EQ(o.step, Step::needMore);
  EXPECT_FALSE(dec.done());
}

}  // namespace
}  // namespace ombrix::httpserver
