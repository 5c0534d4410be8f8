/*
 * Checks media type detection in two ways: against answers written out by hand, and against a
 * slower run of the same signatures. The table and the control byte sweep pin down what each kind
 * of input must give, including near misses that fall through to plain text or to the octet-stream
 * default. The random test then feeds generated data to both detectContentType and
 * detectContentTypeTryingEvery and requires equal answers. Since both share the matchers, it can
 * only show mistakes in choosing which signatures to try; mistakes in a matcher have to show in
 * the fixed cases.
 */
#include "pkg/fileserver/sniff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ombrix::fileserver {
namespace {

using namespace std::string_literals;

// One row of the table: the input bytes and the exact media type text expected for them.
struct SniffCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  std::string name;
  // A std::string rather than a C string, because many signatures contain zero bytes that have to
  // count towards the length.
  std::string data;
  // Only a view: it must refer to text that outlives the case, such as a literal or one of the
  // constants below.
  std::string_view type;
};

// The table's tests run under the suite name "Signatures/Sniff", so they stay apart from the plain
// TEST(Sniff, ...) cases further down.
class Sniff : public testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, DetectsType) {
  EXPECT_EQ(detectContentType(GetParam().data), GetParam().type);
}

// Spelled out again because the constants in sniff.cpp are local to it; a changed charset or
// spelling there makes these tests fail.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Builds a whole "ftyp" box around the given brands. Their length should be a multiple of four,
// since the matcher rejects other box sizes. With "isomXXXXmp41" the size is 4 + 4 + 12 = 20: the
// matcher reads "isom" at offset 8, skips offset 12 and finds "mp41" at 16. With "isommp41" the
// size is 16, so "mp41" falls in the skipped place and nothing matches.
std::string mp4Box(std::string brands) {
  std::string box = "ftyp" + brands;
  // The size field counts its own four bytes too, which are not yet in the box here.
  std::uint32_t size = static_cast<std::uint32_t>(box.size() + 4);
  // The size goes first, most significant byte first. The braces make a string of exactly these
  // four characters, zeros included.
  return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                     static_cast<char>(size >> 8), static_cast<char>(size)} +
         box;
}

// Literals with a zero byte need the s suffix, or the string would end at that byte. Several rows
// depend on what a miss falls back to: the font object rows are padded with 0x01, a binary byte,
// so a mark at offset 33 instead of 34 gives octet-stream and not plain text. In the last row the
// zero byte stands at index 512, just past the 512 bytes looked at, so the content remains text.
INSTANTIATE_TEST_SUITE_P(
    Signatures, Sniff,
    testing::Values(
        SniffCase{"Empty", "", kText}, SniffCase{"OnlySpace", " \t\n\f\r", kText},
        SniffCase{"HtmlAfterLineFeeds", "\n\n<html>", kHtml},
        SniffCase{"HtmlDoctypeMixedCase", "<!doctype hTmL>", kHtml},
        SniffCase{"HtmlTagNeedsSpaceOrBracket", "<abbr>", kText},
        SniffCase{"HtmlTagNeedsFollowingByte", "<html", kText},
        SniffCase{"HtmlTagWithSpace", "  <p class=x>", kHtml},
        SniffCase{"HtmlComment", "<!-- x", kHtml},
        SniffCase{"HtmlTagWithBinaryAfter", "<b>\x01", kHtml},
        SniffCase{"XmlAfterSpace", " <?xml version", "text/xml; charset=utf-8"},
        SniffCase{"XmlIsCaseSensitive", "<?XML", kText},
        SniffCase{"Pdf", "%PDF-1.7", "application/pdf"},
        SniffCase{"PdfAfterSpaceIsText", "  %PDF-1.7 text", kText},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"Utf16BE", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LE", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf16NeedsFourBytes", "\xFE\xFF", kText},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBF\x01"s, kText},
        SniffCase{"Icon", "\x00\x00\x01\x00rest"s, "image/x-icon"},
        SniffCase{"Cursor", "\x00\x00\x02\x00rest"s, "image/x-icon"},
        SniffCase{"Bmp", "BM", "image/bmp"}, SniffCase{"Gif87", "GIF87a", "image/gif"},
        SniffCase{"Gif89", "GIF89a\x01"s, "image/gif"},
        SniffCase{"Webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        SniffCase{"Aiff",
                  "FORM\x00\x00\x00\x00"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"Mp3", "ID3\x04"s, "audio/mpeg"},
        SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"Avi",
                  "RIFF\x10\x00\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"Wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"Mp4",
                  "\x00\x00\x00\x18"
                  "ftypmp42"s +
                      std::string(12, 'x'),
                  "video/mp4"},
        SniffCase{"Mp4BrandAfterMinorVersion", mp4Box("isomXXXXmp41"), "video/mp4"},
        SniffCase{"Mp4MinorVersionIsNotABrand", mp4Box("isommp41"), kBinary},
        SniffCase{"Mp4BoxLargerThanData",
                  "\x00\x00\x00\x40"
                  "ftypmp42xxxx"s,
                  kBinary},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3rest"s, "video/webm"},
        SniffCase{"FontObject", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"FontObjectMarkOneByteEarly", std::string(33, '\x01') + "LP", kBinary},
        SniffCase{"FontObjectMarkCutShort", std::string(34, '\x01') + "L", kBinary},
        SniffCase{"Ttf", "\x00\x01\x00\x00"s, "font/ttf"}, SniffCase{"Otf", "OTTO", "font/otf"},
        SniffCase{"Collection", "ttcf", "font/collection"}, SniffCase{"Woff", "wOFF", "font/woff"},
        SniffCase{"Woff2", "wOF2", "font/woff2"},
        SniffCase{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"Wasm",
                  "\x00"
                  "asm\x01\x00\x00\x00"s,
                  "application/wasm"},
        SniffCase{"HighBytesAreText", "caf\xC3\xA9 \x80\xFF", kText},
        SniffCase{"EscapeIsText", "a\x1B[0m", kText}, SniffCase{"NulIsBinary", "ab\x00"s, kBinary},
        SniffCase{"VerticalTabIsBinary", "a\x0B", kBinary},
        SniffCase{"BinaryPastWindowIgnored", std::string(512, 'a') + "\x00"s, kText}),
    [](const testing::TestParamInfo<SniffCase>& info) { return info.param.name; });

// In the second check the data has seven bytes, enough for the five of "<?xml", but only four
// remain after the spaces. The length test must therefore use what follows the white space, or the
// matcher would read past the end.
TEST(Sniff, SignatureOrderDecidesOverlaps) {
  // "<?xml" comes after the HTML tags; an HTML tag must match first.
  EXPECT_EQ(detectContentType("<html><?xml"), kHtml);
  // A masked signature that skips white space still fails on short data after it.
  EXPECT_EQ(detectContentType("   <?xm"), kText);
}

TEST(Sniff, EachControlByteAtEachPlace) {
  // Text is looked at eight bytes at a time: a control byte must be found wherever it
  // stands in a word, in the last partial word, and right after the leading white space.
  const std::string allowed = "\t\n\f\r\x1B";
  // Covers all 32 values below 0x20, so both the five allowed bytes and the binary ones are tried
  // at every place.
  for (int c = 0; c < 0x20; ++c) {
    // Searching by character looks at the five listed bytes and not at the string's terminator, so
    // byte 0 counts as binary.
    const bool binary = allowed.find(static_cast<char>(c)) == std::string::npos;
    // A length of 21 gives two full words, at 0 to 7 and 8 to 15, and a partial one of five bytes
    // at 16 to 20. The scan starts at the first non-space byte, so the two spaces added below do
    // not shift a binary byte's place within its word.
    for (std::size_t at = 0; at < 21; ++at) {
      std::string text(21, 'x');
      text[at] = static_cast<char>(c);
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
      EXPECT_EQ(detectContentType(text), binary ? kBinary : kText);
      EXPECT_EQ(detectContentType("  " + text), binary ? kBinary : kText);
    }
  }
}

// Data that starts like the signatures do, or nearly: what the quick way's choice of
// signatures to try could get wrong.
std::string nearSignature(std::mt19937& random) {
  // Static, so the list is built once and not for each of the many calls. Lower-case and
  // mixed-case tags are here because letters match in either case, while "<?XML" must miss. The
  // box of size 0x18 has only 12 bytes here and matches only if the tail supplies at least 12
  // more.
  static const std::vector<std::string> starts = {"<!DOCTYPE HTML",
                                                  "<!doctype html",
                                                  "<HTML",
                                                  "<hTmL",
                                                  "<HEAD",
                                                  "<SCRIPT",
                                                  "<iframe",
                                                  "<H1",
                                                  "<DIV",
                                                  "<font",
                                                  "<TABLE",
                                                  "<a",
                                                  "<STYLE",
                                                  "<title",
                                                  "<B",
                                                  "<body",
                                                  "<BR",
                                                  "<p",
                                                  "<!--",
                                                  "<?xml",
                                                  "<?XML",
                                                  "%PDF-",
                                                  "%!PS-Adobe-",
                                                  "\xFE\xFF",
                                                  "\xFF\xFE",
                                                  "\xEF\xBB\xBF",
                                                  "\x00\x00\x01\x00"s,
                                                  "\x00\x00\x02\x00"s,
                                                  "BM",
                                                  "GIF87a",
                                                  "GIF89a",
                                                  "RIFF\x10\x00\x00\x00WEBPVP"s,
                                                  "\x89PNG\r\n\x1A\n",
                                                  "\xFF\xD8\xFF",
                                                  "FORM\x00\x00\x00\x00"
                                                  "AIFF"s,
                                                  "ID3",
                                                  "OggS\x00"s,
                                                  "MThd\x00\x00\x00\x06"s,
                                                  "RIFF\x00\x00\x00\x00"
                                                  "AVI "s,
                                                  "RIFF\x00\x00\x00\x00WAVE"s,
                                                  "\x00\x00\x00\x18"
                                                  "ftypmp42"s,
                                                  "\x00\x00\x00\x14"
                                                  "ftypisom\x00\x00\x00\x00mp41"s,
                                                  "\x1A\x45\xDF\xA3"s,
                                                  std::string(34, 'e') + "LP",
                                                  "\x00\x01\x00\x00"s,
                                                  "OTTO",
                                                  "ttcf",
                                                  "wOFF",
                                                  "wOF2",
                                                  "\x1F\x8B\x08",
                                                  "PK\x03\x04",
                                                  "Rar!\x1A\x07\x00"s,
                                                  "Rar!\x1A\x07\x01\x00"s,
                                                  "\x00"
                                                  "asm"s,
                                                  "plain",
                                                  ""};
  // The first five must stay the white space bytes: the loop below draws its leading blanks from
  // them alone. The others include tag ends, allowed and binary control bytes, and high bytes.
  static const std::string bytes = " \t\n\f\r>x<A\x00\x01\x0B\x1B\x7F\x80\xFF"s;
  std::string data;
  // Zero to two blanks, so signatures that skip white space and those that must stand at the very
  // start are both put to the test.
  for (int spaces = random() % 3; spaces > 0; --spaces) data += bytes[random() % 5];
  data += starts[random() % starts.size()];
  // Cut it short, change a byte of it, or leave it whole.
  if (random() % 4 == 0 && !data.empty()) data.resize(random() % data.size());
  // Emptiness is checked again because the cut above can leave nothing, and a remainder by zero is
  // undefined.
  if (random() % 4 == 0 && !data.empty())
    data[random() % data.size()] = bytes[random() % bytes.size()];
  // Up to 39 bytes follow, which can give a tag the space or ">" it needs. The longest result is 2
  // + 36 + 39 = 77 bytes, so this data never reaches the sniffing limit.
  for (int tail = random() % 40; tail > 0; --tail) data += bytes[random() % bytes.size()];
  return data;
}

TEST(Sniff, TryingOnlyLikelySignaturesAnswersAsTryingEvery) {
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(20270102);
  for (int i = 0; i < 200'000; ++i) {
    std::string data = nearSignature(random);
    // Stops at the first difference instead of reporting thousands, and prints the data with its
    // unprintable bytes escaped.
    ASSERT_EQ(detectContentType(data), detectContentTypeTryingEvery(data))
        << testing::PrintToString(data);
  }
}

}  // namespace
}  // namespace ombrix::fileserver
