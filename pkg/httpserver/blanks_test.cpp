/*
 * Checks the three blank sets byte by byte against plain strings, then both trims with each set,
 * on texts that mix bytes inside and outside it.
 */
#include "blanks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::httpserver {
namespace {

// Each set over all 256 bytes, against the bytes it names.
TEST(Blanks, EachSetHoldsExactlyItsBytes) {
  const std::string blank = " \t", lineEnd = " \t\r\n", space = " \t\r\n\f\v";
  for (int b = 0; b < 256; ++b) {
    // Values from 128 up turn negative where char is signed; the messages print `b` to stay
    // readable.
    const char c = static_cast<char>(b);
    EXPECT_EQ(isBlank(c), blank.find(c) != std::string::npos) << b;
    EXPECT_EQ(isBlankOrLineEnd(c), lineEnd.find(c) != std::string::npos) << b;
    EXPECT_EQ(isAsciiSpace(c), space.find(c) != std::string::npos) << b;
  }
}

TEST(Blanks, TrimmingStopsAtTheFirstByteOutsideTheSet) {
  struct Case {
    std::string_view text;
    BlankTest blank;
    std::string_view both, left;
  };
  // With isBlank, the leading "\r" stops the trim at once, so the space behind it stays too.
  for (const Case& c : {
           Case{" \t a b \t ", isBlank, "a b", "a b \t "},
           Case{"\r\n a\r\n", isBlank, "\r\n a\r\n", "\r\n a\r\n"},
           Case{"\r\n a\r\n", isBlankOrLineEnd, "a", "a\r\n"},
           Case{"\f\v a \v", isBlankOrLineEnd, "\f\v a \v", "\f\v a \v"},
           Case{"\f\v a \v", isAsciiSpace, "a", "a \v"},
           Case{" \t ", isBlank, "", ""},
           Case{"", isAsciiSpace, "", ""},
       }) {
    EXPECT_EQ(trimBlanks(c.text, c.blank), c.both) << c.text;
    EXPECT_EQ(trimLeftBlanks(c.text, c.blank), c.left) << c.text;
  }
  EXPECT_EQ(trimBlanks(" x\t"), "x");  // space and tab unless told otherwise
  // Holds the trims to being usable in constant expressions.
  static_assert(trimBlanks("  x ") == "x");
}

}  // namespace
}  // namespace ombrix::httpserver
