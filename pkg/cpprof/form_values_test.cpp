/*
 * Checks the form parsers on small literal inputs, comparing whole result lists so that order and
 * left-out entries count as well as values.
 */
#include "pkg/cpprof/form_values.hpp"

#include <gtest/gtest.h>

namespace ombrix::cpprof {
namespace {

TEST(ParseUrlEncoded, DecodesPairsAndSkipsBrokenOnes) {
  struct Case {
    const char* text;
    FormValues want;
  };
  // Splitting at "&" comes before unescaping, so in "b=%4&c=%41" the escape in b is cut short by
  // the end of its pair and c still decodes to "A".
  const Case cases[] = {
      {"seconds=5&debug=1", {{"seconds", "5"}, {"debug", "1"}}},
      {"a=x+y&b=%2F%41", {{"a", "x y"}, {"b", "/A"}}},
      {"flag&empty=&=v", {{"flag", ""}, {"empty", ""}, {"", "v"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},       // a pair with ";" is left out
      {"a=%zz&b=%4&c=%41", {{"c", "A"}}},  // broken escapes are left out
      {"&&a=1&&", {{"a", "1"}}},
      {"", {}},
      {"a=1=2", {{"a", "1=2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUrlEncoded(c.text), c.want) << c.text;
}

TEST(FirstValue, TakesTheFirstOfSeveral) {
  const FormValues v = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(firstValue(v, "a"), "1");
  EXPECT_EQ(firstValue(v, "b"), "2");
  EXPECT_EQ(firstValue(v, "c"), std::nullopt);
}

TEST(MediaType, ReadsTypeAndQuotedParameters) {
  EXPECT_EQ(mediaType("Application/X-WWW-Form-Urlencoded; charset=utf-8"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(mediaType(""), "");
  EXPECT_EQ(mediaTypeParameter("multipart/form-data; boundary=abc", "boundary"), "abc");
  // Covers three rules at once: the parameter name matches in any case, the quoted semicolon does
  // not split, and the escaped quote does not end the value.
  EXPECT_EQ(mediaTypeParameter("multipart/form-data; Boundary=\"a;b\\\"c\"", "boundary"), "a;b\"c");
  EXPECT_EQ(mediaTypeParameter("multipart/form-data", "boundary"), std::nullopt);
}

// The debug field holds a line break of its own, which must survive because only a break followed
// by the delimiter ends a part.
TEST(ParseMultipartForm, KeepsNamedFieldsButNotFiles) {
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"seconds\"\r\n"
      "\r\n"
      "7\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "file body\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"debug\"\r\n"
      "\r\n"
      "line one\r\nline two\r\n"
      "--XyZ--\r\n";
  EXPECT_EQ(parseMultipartForm(body, "XyZ"),
            (FormValues{{"seconds", "7"}, {"debug", "line one\r\nline two"}}));
  EXPECT_EQ(parseMultipartForm(body, "other"), FormValues{});
  // The first 60 bytes end just after "7\r\n", so the field's headers and content are present but
  // no delimiter follows them.
  EXPECT_EQ(parseMultipartForm(body.substr(0, 60), "XyZ"), FormValues{});  // unterminated
  EXPECT_EQ(parseMultipartForm(body, ""), FormValues{});
}

}  // namespace
}  // namespace ombrix::cpprof
