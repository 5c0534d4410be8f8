/*
 * Checks the incremental form reader against a model built from the whole-text parser, and the
 * multipart parser's filter for wanted names. A table fixes the expected result for chosen forms,
 * then random forms compare the reader with the model when fed whole, in two pieces and byte by
 * byte. The remaining tests cover very long names and values, and a multipart body that lacks its
 * closing delimiter.
 */
#include "pkg/cpprof/form_fields.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ombrix::cpprof {
namespace {

constexpr std::string_view kWanted[] = {"debug", "gc", "seconds"};

FormValues readWhole(std::string_view text) {
  FormFieldReader reader(kWanted);
  reader.feed(text);
  return reader.finish();
}

// What the route would see of the whole parse.
FormValues firstOfWanted(std::string_view text) {
  // Parses everything first and filters afterwards, so this model shares no pair-splitting state
  // with the reader under test.
  const FormValues all = parseUrlEncoded(text);
  FormValues want;
  for (const auto& [name, value] : all) {
    bool isWanted = false;
    for (std::string_view w : kWanted) isWanted = isWanted || name == w;
    if (isWanted && !firstValue(want, name)) want.emplace_back(name, value);
  }
  return want;
}

TEST(FormFieldReader, KeepsTheFirstWellFormedValueOfEachWantedName) {
  struct Case {
    const char* text;
    FormValues want;
  };
  // An escaped semicolon passes the check on raw text, but "de%3bbug" decodes to "de;bug", which
  // is not wanted. Only the first "=" splits a pair, so "gc=1=2" keeps "1=2".
  const Case cases[] = {
      {"seconds=5&debug=1", {{"seconds", "5"}, {"debug", "1"}}},
      {"a=1&debug=x+y&debug=2", {{"debug", "x y"}}},
      {"debug=%zz&debug=1;2&debug=%32", {{"debug", "2"}}},  // broken pairs do not count
      {"%64ebug=%31&gc", {{"debug", "1"}, {"gc", ""}}},
      {"debug;=1&de%3bbug=2&gc=1=2", {{"gc", "1=2"}}},
      {"debugger=1&debu=2&=3&&", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readWhole(c.text), c.want) << c.text;
}

TEST(FormFieldReader, AgreesWithTheWholeParseHoweverTheFormIsCut) {
  // Short forms of the bytes that matter, each one whole, in two pieces and byte by byte.
  const std::string alphabet = "debugcsonda=&;%+3164gz";
  // The fixed seed repeats the same forms on each run, so a failure can be reproduced.
  std::mt19937 random(28);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    // Mostly wanted names, so that their pairs are often whole.
    if (round % 2 == 0) text = std::string(kWanted[random() % 3]) + "=" + text;
    const FormValues want = firstOfWanted(text);
    ASSERT_EQ(readWhole(text), want) << text;
    // The guard avoids a remainder by zero when the text is empty.
    const std::size_t cut = text.empty() ? 0 : random() % text.size();
    FormFieldReader split(kWanted);
    split.feed(std::string_view(text).substr(0, cut));
    split.feed(std::string_view(text).substr(cut));
    ASSERT_EQ(split.finish(), want) << text << " cut at " << cut;
    FormFieldReader bytewise(kWanted);
    // The view covers the loop's own copy of one character, so the reader must copy what it keeps
    // before feed returns.
    for (char c : text) bytewise.feed(std::string_view(&c, 1));
    ASSERT_EQ(bytewise.finish(), want) << text;
  }
}

TEST(FormFieldReader, PassesOverLongNamesAndKeepsLongWantedValues) {
  const std::string longName(100000, 'a');
  const std::string longValue(100000, '7');
  EXPECT_EQ(readWhole(longName + "=1&" + longName + "&gc=" + longValue),
            (FormValues{{"gc", longValue}}));
  // The longest name that may still decode to a wanted one: every byte escaped.
  EXPECT_EQ(readWhole("%73%65%63%6f%6e%64%73=9"), (FormValues{{"seconds", "9"}}));
}

TEST(ParseMultipartForm, KeepsTheFirstFieldOfWantedNames) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"seconds\"\r\n\r\n7\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"seconds\"\r\n\r\n8\r\n"
      "--b--\r\n";
  EXPECT_EQ(parseMultipartForm(body, "b", kWanted), (FormValues{{"seconds", "7"}}));
  // Cutting 8 bytes removes the closing delimiter, so the value 8 has no end; the whole result is
  // dropped, including the 7 already read.
  EXPECT_EQ(parseMultipartForm(body.substr(0, body.size() - 8), "b", kWanted), FormValues{});
}

}  // namespace
}  // namespace ombrix::cpprof
