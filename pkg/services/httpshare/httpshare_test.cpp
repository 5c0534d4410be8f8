#include "httpshare.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ombrix::httpshare {
namespace {

TEST(RandDigtalString, LengthAlphabetAndSpread) {
  EXPECT_EQ(RandDigtalString(0), "");
  EXPECT_EQ(RandDigtalString(-3), "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandDigtalString(6);
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) {
      ASSERT_TRUE(c >= '0' && c <= '9');
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 10u);  // 1,200 draws miss a digit with negligible probability
}

TEST(NewHttpShare, PortRules) {
  EXPECT_EQ(NewHttpShare({}, ".").error().text, "no usable port");
  auto first = NewHttpShare({0}, ".");
  ASSERT_TRUE(first);
  int port = (*first)->GetPort();
  EXPECT_GT(port, 0);
  EXPECT_EQ((*first)->Username().size(), 6u);
  EXPECT_EQ((*first)->Password().size(), 6u);
  auto urls = (*first)->GetAccessUrls();
  ASSERT_TRUE(urls);
  for (const auto& u : *urls) {
    EXPECT_TRUE(u.starts_with("http://")) << u;
    EXPECT_TRUE(u.ends_with(":" + std::to_string(port))) << u;
    EXPECT_EQ(u.find("127."), std::string::npos) << u;
  }
  auto second = NewHttpShare({static_cast<std::uint16_t>(port), 0}, ".");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text,
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace ombrix::httpshare
