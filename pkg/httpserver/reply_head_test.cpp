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

// The composer tells where the marked empty value goes, told by its address: not another
// empty value (nor one of no address), and nothing when the mark is on no field.
TEST(ReplyHead, TellsWhereTheMarkedValueGoes) {
  static constexpr char kSlot[1] = {};
  const std::string_view slot(kSlot, 0);
  struct Case {
    const char* marked;
    std::size_t want;
  };
  const std::string prefix = "xHTTP/1.1 200 OK\r\nA: 1\r\nB: \r\nContent-Type: ";
  for (const Case& c : {Case{kSlot, prefix.size()}, Case{nullptr, std::string::npos},
                        Case{"other", std::string::npos}}) {
    Header::Field fields[] = {{"A", "1"}, {"B", ""}, {"Content-Type", slot}, {"D", {}}};
    std::string head = "x";
    const std::size_t at = appendReplyHead(head, {.http11 = true,
                                                  .status = 200,
                                                  .fields = fields,
                                                  .lines = {},
                                                  .fieldKeys = {},
                                                  .checkNames = false,
                                                  .hasDate = true,
                                                  .autoLength = {},
                                                  .sniffedType = {},
                                                  .connection = {},
                                                  .chunked = false,
                                                  .marked = c.marked});
    EXPECT_EQ(head, prefix + "\r\nD: \r\n\r\n");
    EXPECT_EQ(at, c.want);
  }
}

}  // namespace
}  // namespace ombrix::httpserver
