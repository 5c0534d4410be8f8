/*
 * Parses each table row and, where that succeeds, formats the result and compares the text. The
 * expected text is therefore the normal form, not the input.
 */
#include "pkg/fileserver/media_type.hpp"

#include <gtest/gtest.h>

#include "test/support/case_name.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

struct ParseCase {
  std::string_view input;
  std::optional<std::string_view> formatted;  // nothing: does not parse
};

class MediaTypeParse : public testing::TestWithParam<ParseCase> {};

TEST_P(MediaTypeParse, ParsesAndWritesBack) {
  const ParseCase& c = GetParam();
  std::optional<MediaType> parsed = parseMediaType(c.input);
  // This has to be an ASSERT: it ends the test on a mismatch, so neither optional is dereferenced
  // below while empty.
  ASSERT_EQ(parsed.has_value(), c.formatted.has_value()) << c.input;
  if (parsed) {
    EXPECT_EQ(formatMediaType(*parsed), *c.formatted) << c.input;
  }
}

// "a/b; z=1; y=2" comes back with y first because the parameters are kept sorted by name. Quotes
// are written back only where the value needs them, as for the space in "x y". "a/b;" loses its
// semicolon, while "a/b; x=" is refused for its missing value.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaTypeParse,
    testing::Values(ParseCase{"text/plain", "text/plain"}, ParseCase{"Text/HTML", "text/html"},
                    ParseCase{"  image/png  ", "image/png"},
                    ParseCase{"text/plain; Charset=ISO-8859-1", "text/plain; charset=ISO-8859-1"},
                    ParseCase{"a/b; z=1; y=2", "a/b; y=2; z=1"},
                    ParseCase{"a/b;q=\"x y\"", "a/b; q=\"x y\""},
                    ParseCase{"a/b; q=\"a\\\"b\"", "a/b; q=\"a\\\"b\""}, ParseCase{"a/b;", "a/b"},
                    ParseCase{"application/vnd.ms-excel", "application/vnd.ms-excel"},
                    ParseCase{"", std::nullopt}, ParseCase{"text", std::nullopt},
                    ParseCase{"text/", std::nullopt}, ParseCase{"/plain", std::nullopt},
                    ParseCase{"text/plain extra", std::nullopt}, ParseCase{"a/b; x", std::nullopt},
                    ParseCase{"a/b; x=", std::nullopt}, ParseCase{"a/b; x=1; X=2", std::nullopt},
                    ParseCase{"a/b; x=\"open", std::nullopt}, ParseCase{"a/b; =1", std::nullopt}),
    namedBy([](const ParseCase& c) { return c.input; }));

}  // namespace
}  // namespace ombrix::fileserver
