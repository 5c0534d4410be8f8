#include "credentials.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test/support/base64.hpp"

namespace ombrix::httpshare {
namespace {

// "123456:654321" in Base64 is "MTIzNDU2OjY1NDMyMQ==".
TEST(Credentials, AuthorizationTable) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"Basic MTIzNDU2OjY1NDMyMQ==", true},
      {"Bearer MTIzNDU2OjY1NDMyMQ==", true},
      {"basic MTIzNDU2OjY1NDMyMQ==", true},
      {"Basic MTIzNDU2Oj\r\nY1NDMyMQ==", true},
      {"Basic MTIzNDU2Oj\nY1NDMyMQ==", true},
      {"Basic MTIzNDU2OjY1NDMyMQ", false},     // padding removed
      {"Basic  MTIzNDU2OjY1NDMyMQ==", false},  // two blanks
      {"BasicMTIzNDU2OjY1NDMyMQ==", false},    // no blank
      {"", false},
      {"Basic MTIzNDU2NjU0MzIx", false},          // "123456654321": no colon
      {"Basic MTIzNDU2OjY1NDMyMXg=", false},      // password with an extra character
      {"Basic MTIzNDU2OjY1NDMyMQ=A", false},      // misplaced padding
      {"Basic MTIzNDU2OjY1NDMyMQ==AAAA", false},  // data after padding
  };
  for (const auto& c : cases)
    EXPECT_EQ(credentialsMatch(c.header, "123456", "654321"), c.want) << c.header;
}

TEST(Credentials, PasswordMayHoldColons) {
  // "u:p:q"
  EXPECT_TRUE(credentialsMatch("Basic dTpwOnE=", "u", "p:q"));
}

// In "YR==" the R is 17, binary 010001: its top two bits finish the "a", and the low four are
// dropped unchecked, so it decodes like "YQ==".
TEST(Base64, LeftoverBitsNeedNotBeZero) {
  EXPECT_EQ(decodeBase64("YR=="), std::optional<std::string>("a"));
  EXPECT_EQ(decodeBase64("YQ=="), std::optional<std::string>("a"));
  EXPECT_FALSE(decodeBase64("Y==="));
  // Five characters: the length test refuses this before the blank is looked up.
  EXPECT_FALSE(decodeBase64("Y Q=="));
  // Empty input is valid and gives empty text, not nullopt.
  EXPECT_EQ(decodeBase64(""), std::optional<std::string>(""));
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

}  // namespace

// Every text comes back from its encoding, with or without line breaks in it; a byte
// outside the alphabet anywhere makes the whole text malformed.
TEST(Base64, DecodesWhatWasEncodedAndRefusesStrayBytes) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 40, '\0');
    for (char& c : text) c = static_cast<char>(random() % 256);
    std::string encoded = testsupport::base64(text);
    EXPECT_EQ(decodeBase64(encoded), std::optional<std::string>(text)) << encoded;
    if (encoded.empty()) continue;
    std::string broken = encoded;
    broken.insert(random() % broken.size(), "\r\n");
    EXPECT_EQ(decodeBase64(broken), std::optional<std::string>(text)) << broken;
    broken = encoded;
    broken[random() % broken.size()] = "!*-_ ."[random() % 6];
    EXPECT_FALSE(decodeBase64(broken)) << broken;
  }
}

}  // namespace ombrix::httpshare
