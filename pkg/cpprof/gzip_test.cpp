/*
 * Checks that gzip output inflates back to its input and that damaged or oversized streams are
 * refused.
 */
#include "pkg/cpprof/gzip.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ombrix::cpprof {
namespace {

constexpr std::size_t kLimit = 1 << 24;

TEST(Gzip, RoundTripsSmallAndLargeInputs) {
  // The fixed seed gives the same bytes on every run; being random they barely shrink, so the
  // compressed output spans several 64 KiB chunks.
  std::mt19937 rng(7);
  std::string random(300'000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  const std::string inputs[] = {"", "hello", std::string(1 << 20, 'a'), random};
  for (const auto& in : inputs) {
    auto z = gzipCompress(in);
    ASSERT_TRUE(z);
    ASSERT_GE(z->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
    auto back = gzipDecompress(*z, kLimit);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, in);
  }
}

TEST(Gzip, RejectsTruncatedCorruptAndOversizedStreams) {
  auto z = gzipCompress(std::string(100'000, 'x'));
  ASSERT_TRUE(z);
  EXPECT_FALSE(gzipDecompress(z->substr(0, z->size() / 2), kLimit));
  EXPECT_FALSE(gzipDecompress("not gzip at all", kLimit));
  EXPECT_FALSE(gzipDecompress("", kLimit));
  // The stream is intact, but its 100,000 bytes exceed the limit of 1000.
  EXPECT_FALSE(gzipDecompress(*z, 1000));
}

}  // namespace
}  // namespace ombrix::cpprof
