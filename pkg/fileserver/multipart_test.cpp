/*
 * Checks the form of a generated boundary, then the exact bytes and computed length of a small
 * body.
 */
#include "pkg/fileserver/multipart.hpp"

#include <gtest/gtest.h>

namespace ombrix::fileserver {
namespace {

TEST(Multipart, BoundaryIsSixtyLowerHexDigitsAndFresh) {
  auto first = newBoundary();
  auto second = newBoundary();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 60u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 30 random bytes are equal only with negligible probability.
  EXPECT_NE(*first, *second);
}

TEST(Multipart, LayoutOfTwoSingleByteParts) {
  std::string boundary(60, 'b');
  MultipartLayout layout(boundary, "text/plain; charset=utf-8", 10);
  // Each range is a start and a length, so {2, 1} is written as "bytes 2-2/10".
  std::vector<ByteRange> ranges{{0, 1}, {2, 1}};
  std::string body = layout.partHeader(0, ranges[0]) + "0" + layout.partHeader(1, ranges[1]) + "2" +
                     layout.closing();
  EXPECT_EQ(body, "--" + boundary +
                      "\r\nContent-Range: bytes 0-0/10\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                      "0\r\n--" +
                      boundary +
                      "\r\nContent-Range: bytes 2-2/10\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                      "2\r\n--" +
                      boundary + "--\r\n");
  // The first header has 136 bytes and the second 138, each part adds one byte of content, and the
  // closing line has 68: 137 + 139 + 68 = 344.
  EXPECT_EQ(layout.bodyLength(ranges), 344);
  EXPECT_EQ(static_cast<std::int64_t>(body.size()), layout.bodyLength(ranges));
}

}  // namespace
}  // namespace ombrix::fileserver
