/*
 * Compares the JSON writers' output byte for byte with literals, including input that is not valid
 * UTF-8.
 */
#include "pkg/cpprof/json_text.hpp"

#include <gtest/gtest.h>

namespace ombrix::cpprof {
namespace {

TEST(JsonString, EscapesAndRepairsAnyInput) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"GET /a", R"("GET /a")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {std::string("a\x01\n\x7f", 4), R"("a\u0001\u000a\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

TEST(JsonMicros, KeepsNanosecondPrecision) {
  // The fraction has three digits even when it is zero, and is padded on the left: 1 gives .001.
  EXPECT_EQ(jsonMicros(0), "0.000");
  EXPECT_EQ(jsonMicros(1), "0.001");
  EXPECT_EQ(jsonMicros(12'345'678), "12345.678");
  EXPECT_EQ(jsonMicros(-1500), "-1.500");
}

TEST(JsonObject, JoinsFieldsInOrder) {
  EXPECT_EQ(JsonObject().text("name", "x").number("n", -3).raw("ts", "1.5").str(),
            R"({"name":"x","n":-3,"ts":1.5})");
  // With no field, str only adds the closing brace.
  EXPECT_EQ(JsonObject().str(), "{}");
}

}  // namespace
}  // namespace ombrix::cpprof
