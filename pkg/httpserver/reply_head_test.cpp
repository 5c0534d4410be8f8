#include "reply_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "status_text.hpp"

namespace ombrix::httpserver {
namespace {

// Every code gets its status line: "NNN Text" for a code with a text, the number twice
// otherwise (padded to three digits first), in either version.
TEST(ReplyHead, EveryCodeHasItsStatusLine) {
  for (bool http11 : {true, false}) {
    for (int code = 0; code <= 1100; ++code) {
      std::string head = "before";
      appendReplyHead(head, {.http11 = http11,
                             .status = code,
                             .fields = {},
                             .lines = {},
                             .fieldKeys = {},
                             .checkNames = false,
                             .hasDate = true,
                             .autoLength = {},
                             .sniffedType = {},
                             .connection = {},
                             .chunked = false});
      const std::string_view text = statusText(code);
      std::string number = std::to_string(code);
      std::string want = http11 ? "beforeHTTP/1.1 " : "beforeHTTP/1.0 ";
      if (!text.empty() && code >= 100 && code <= 999)
        want += number + " " + std::string(text);
      else
        want += std::string(3 - std::min<std::size_t>(3, number.size()), '0') + number +
                " status code " + number;
      EXPECT_EQ(head, want + "\r\n\r\n") << code;
    }
  }
}

}  // namespace
}  // namespace ombrix::httpserver
