/*
 * Runs each parser over a table of texts and expected results, where nullopt stands for a rejected
 * text. The tables concentrate on the edges: the limits of the integer types, stray blanks and
 * signs, and prefixes without digits.
 */
#include "pkg/cpprof/parse_number.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ombrix::cpprof {
namespace {

TEST(ParseInt64, AcceptsOnlyWholeDecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The four longest numbers are the two limits of int64 and their neighbours just outside.
  // Leading zeros stay decimal here, unlike in parseUintAnyBase, and base prefixes are refused.
  const Case cases[] = {
      {"5", 5},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.want) << c.text;
}

TEST(ParseFloat, AcceptsDecimalScientificAndSpecialValues) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"0.5", 0.5},           {"1", 1.0},           {"-1", -1.0},
      {"1e-3", 0.001},        {".25", 0.25},        {"", std::nullopt},
      {" 1", std::nullopt},   {"1 ", std::nullopt}, {"abc", std::nullopt},
      {"1.5s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.text), c.want) << c.text;
  // Kept out of the table because a NaN is not equal to itself, so comparing it with an expected
  // value would fail.
  EXPECT_TRUE(std::isinf(*parseFloat("inf")));
  EXPECT_TRUE(std::isnan(*parseFloat("nan")));
}

TEST(ParseUintAnyBase, HonoursBasePrefixes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The first six spell 42 in different bases. "0x" fails because no digits are left after the
  // prefix, and signs fail because this parser strips none.
  const Case cases[] = {
      {"42", 42},
      {"0x2a", 42},
      {"0X2A", 42},
      {"0o52", 42},
      {"052", 42},
      {"0b101010", 42},
      {"0", 0},
      {"0xffffffffffffffff", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0xg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUintAnyBase(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ombrix::cpprof
