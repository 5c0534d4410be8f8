#include "pkg/fileserver/sniff.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <variant>

#include "pkg/httpserver/byte_words.hpp"

namespace ombrix::fileserver {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

using namespace std::string_view_literals;

// Vertical tab is left out on purpose of the rule, unlike in std::isspace: the plain text matcher
// counts 0x0B as binary.
bool isSniffSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// An HTML tag such as "<TABLE": letters match in either case; a space or ">" must follow.
struct HtmlTag {
  // Letters must be upper case: the matcher folds the input only where the tag has A to Z, so a
  // lower-case letter here would match only itself.
  std::string_view tag;
};

// pattern[i] must equal data[at + i] & mask[i]; with skipSpace, matching starts after white
// space. Bytes before `at` may be anything.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  bool skipSpace;
  std::string_view type;
  std::size_t at = 0;
};

// Compared from byte 0, with no white space skipped. A prefix holding zero bytes needs the sv
// suffix: a plain literal ends at its first zero, so the wasm prefix would become empty and match
// everything. The table splits literals such as "\x00" "asm" because a hex escape would swallow
// the "a" as another digit.
struct ExactPrefix {
  std::string_view prefix;
  std::string_view type;
};

// An ISO base media file whose "ftyp" box names an mp4 brand.
struct Mp4 {};

// No binary control bytes from the first non-space byte on.
struct PlainText {};

using Signature = std::variant<HtmlTag, Masked, ExactPrefix, Mp4, PlainText>;

constexpr std::string_view kFF4 = "\xFF\xFF\x00\x00"sv;
// Compares bytes 0-3 and 8-11 and lets bytes 4-7, the chunk length, take any value.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Order matters: the first match wins.
constexpr std::array<Signature, 51> kSignatures{{
    HtmlTag{"<!DOCTYPE HTML"},
    HtmlTag{"<HTML"},
    HtmlTag{"<HEAD"},
    HtmlTag{"<SCRIPT"},
    HtmlTag{"<IFRAME"},
    HtmlTag{"<H1"},
    HtmlTag{"<DIV"},
    HtmlTag{"<FONT"},
    HtmlTag{"<TABLE"},
    HtmlTag{"<A"},
    HtmlTag{"<STYLE"},
    HtmlTag{"<TITLE"},
    HtmlTag{"<B"},
    HtmlTag{"<BODY"},
    HtmlTag{"<BR"},
    HtmlTag{"<P"},
    HtmlTag{"<!--"},
    Masked{"<?xml", "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    ExactPrefix{"%PDF-", "application/pdf"},
    ExactPrefix{"%!PS-Adobe-", "application/postscript"},
    Masked{"\xFE\xFF\x00\x00"sv, kFF4, false, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFE\x00\x00"sv, kFF4, false, "text/plain; charset=utf-16le"},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, kPlainText},
    ExactPrefix{"\x00\x00\x01\x00"sv, "image/x-icon"},
    ExactPrefix{"\x00\x00\x02\x00"sv, "image/x-icon"},
    ExactPrefix{"BM", "image/bmp"},
    ExactPrefix{"GIF87a", "image/gif"},
    ExactPrefix{"GIF89a", "image/gif"},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    ExactPrefix{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    ExactPrefix{"\xFF\xD8\xFF"sv, "image/jpeg"},
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           kRiffMask, false, "audio/aiff"},
    Masked{"ID3", "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           kRiffMask, false, "video/avi"},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, false, "audio/wave"},
    Mp4{},
    ExactPrefix{"\x1A\x45\xDF\xA3"sv, "video/webm"},
    Masked{"LP", "\xFF\xFF"sv, false, "application/vnd.ms-fontobject", 34},
    ExactPrefix{"\x00\x01\x00\x00"sv, "font/ttf"},
    ExactPrefix{"OTTO", "font/otf"},
    ExactPrefix{"ttcf", "font/collection"},
    ExactPrefix{"wOFF", "font/woff"},
    ExactPrefix{"wOF2", "font/woff2"},
    ExactPrefix{"\x1F\x8B\x08"sv, "application/x-gzip"},
    ExactPrefix{"PK\x03\x04"sv, "application/zip"},
    ExactPrefix{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    ExactPrefix{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    ExactPrefix{"\x00"
                "asm"sv,
                "application/wasm"},
    PlainText{},
}};

// The masked matcher indexes the mask up to the pattern's size, so a shorter mask would be read
// past its end. Checking at compile time turns a mistyped table row into a build error.
constexpr bool masksFitPatterns() {
  for (const Signature& signature : kSignatures) {
    const Masked* masked = std::get_if<Masked>(&signature);
    if (masked != nullptr && masked->mask.size() != masked->pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns(), "every mask covers its pattern");

// The control bytes that make content binary: all below 0x20 but tab, line feed, form feed,
// carriage return and escape.
constexpr std::uint32_t kBinaryControls =
    ~((1u << '\t') | (1u << '\n') | (1u << '\f') | (1u << '\r') | (1u << 0x1B));

bool isBinaryByte(unsigned char c) {
  return c < 0x20 && ((kBinaryControls >> c) & 1u) != 0;
}

bool hasBinaryByte(std::string_view text) {
  // Text is mostly bytes of 0x20 and up: eight at a time pass when none is a control byte.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (httpserver::anyByteBelow(httpserver::loadWord<std::uint64_t>(text.data() + i), 0x20) == 0)
      continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (isBinaryByte(static_cast<unsigned char>(text[k]))) return true;
  }
  for (; i < text.size(); ++i)
    if (isBinaryByte(static_cast<unsigned char>(text[i]))) return true;
  return false;
}

// Each matcher answers the media type when its signature matches, else empty text.
struct Matcher {
  std::string_view data;
  // At most data.size(), which keeps the substr calls below from throwing; for data of white space
  // alone it equals the size and the rest is empty.
  std::size_t firstNonSpace;

  std::string_view operator()(const HtmlTag& sig) const {
    std::string_view rest = data.substr(firstNonSpace);
    // The extra one is the byte that must follow the tag, so "<html" at the very end of the data
    // does not match.
    if (rest.size() < sig.tag.size() + 1) return {};
    for (std::size_t i = 0; i < sig.tag.size(); ++i) {
      unsigned char want = static_cast<unsigned char>(sig.tag[i]);
      unsigned char got = static_cast<unsigned char>(rest[i]);
      // Clears bit 0x20, turning 'h' (0x68) into 'H' (0x48). Done for letters alone, since it
      // would also change '<' and the digit in "<H1".
      if (want >= 'A' && want <= 'Z') got &= 0xDF;  // either letter case
      if (got != want) return {};
    }
    char after = rest[sig.tag.size()];
    return after == ' ' || after == '>' ? kHtml : std::string_view{};
  }

  std::string_view operator()(const Masked& sig) const {
    std::string_view rest = sig.skipSpace ? data.substr(firstNonSpace) : data;
    if (rest.size() < sig.at + sig.pattern.size()) return {};
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
      auto masked =
          static_cast<unsigned char>(rest[sig.at + i]) & static_cast<unsigned char>(sig.mask[i]);
      if (masked != static_cast<unsigned char>(sig.pattern[i])) return {};
    }
    return sig.type;
  }

  std::string_view operator()(const ExactPrefix& sig) const {
    return data.starts_with(sig.prefix) ? sig.type : std::string_view{};
  }

  std::string_view operator()(const Mp4&) const {
    constexpr std::size_t kMinLength = 12;
    if (data.size() < kMinLength) return {};
    auto byte = [&](std::size_t i) {
      // Going through unsigned char first stops a byte of 0x80 or more from being sign-extended
      // into the upper bits of the size.
      return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
    };
    std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // The size is big-endian and counts the whole box. Being a multiple of 4 and no larger than
    // the data keeps each brand read below in bounds. As data is already cut to the window, a box
    // of more than 512 bytes is refused.
    if (boxSize % 4 != 0 || boxSize > data.size()) return {};
    if (data.substr(4, 4) != "ftyp") return {};
    for (std::size_t offset = 8; offset < boxSize; offset += 4) {
      if (offset == 12) continue;  // the minor version, not a brand
      // Three characters are compared, so mp41 and mp42 both count. A box of 24 bytes has its
      // brands read at offsets 8, 16 and 20.
      if (data.substr(offset, 3) == "mp4") return "video/mp4";
    }
    return {};
  }

  std::string_view operator()(const PlainText&) const {
    return hasBinaryByte(data.substr(firstNonSpace)) ? std::string_view{} : kPlainText;
  }
};

// Which signatures can match, told by one byte: a bit per signature, in list order.
using SignatureSet = std::uint64_t;
static_assert(kSignatures.size() <= 64, "a signature set has a bit for each signature");

// The byte a signature's match starts with, when it has a definite one; `afterSpace` when
// the match starts after leading white space.
struct LeadByte {
  bool definite = false;
  bool afterSpace = false;
  unsigned char byte = 0;
};

constexpr LeadByte leadByteOf(const Signature& signature) {
  if (const auto* tag = std::get_if<HtmlTag>(&signature)) {
    const auto first = static_cast<unsigned char>(tag->tag[0]);
    if (first >= 'A' && first <= 'Z') return {};  // a letter matches in either case
    return {true, true, first};
  }
  if (const auto* masked = std::get_if<Masked>(&signature)) {
    if (masked->at != 0 || static_cast<unsigned char>(masked->mask[0]) != 0xFF) return {};
    return {true, masked->skipSpace, static_cast<unsigned char>(masked->pattern[0])};
  }
  if (const auto* exact = std::get_if<ExactPrefix>(&signature))
    return {true, false, static_cast<unsigned char>(exact->prefix[0])};
  return {};  // the mp4 box and plain text may start with any byte
}

struct SignatureIndex {
  std::array<SignatureSet, 256> byFirstByte{};      // signatures matching from the start
  std::array<SignatureSet, 256> byFirstNonSpace{};  // signatures matching after white space
  SignatureSet anyLead = 0;                         // signatures to try whatever the data
};

constexpr SignatureIndex indexSignatures() {
  SignatureIndex index;
  for (std::size_t i = 0; i < kSignatures.size(); ++i) {
    const SignatureSet bit = SignatureSet{1} << i;
    const LeadByte lead = leadByteOf(kSignatures[i]);
    if (!lead.definite)
      index.anyLead |= bit;
    else if (lead.afterSpace)
      index.byFirstNonSpace[lead.byte] |= bit;
    else
      index.byFirstByte[lead.byte] |= bit;
  }
  return index;
}

constexpr SignatureIndex kIndex = indexSignatures();

std::string_view firstMatch(const Matcher& matcher, SignatureSet candidates) {
  for (; candidates != 0; candidates &= candidates - 1) {
    const Signature& signature =
        kSignatures[static_cast<std::size_t>(std::countr_zero(candidates))];
    std::string_view type = std::visit(matcher, signature);
    if (!type.empty()) return type;
  }
  return kOctetStream;
}

Matcher matcherFor(std::string_view data) {
  data = data.substr(0, kSniffLength);
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() &&
         isSniffSpace(static_cast<unsigned char>(data[firstNonSpace]))) {
    ++firstNonSpace;
  }
  return Matcher{data, firstNonSpace};
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  const Matcher matcher = matcherFor(data);
  // Only the signatures whose first byte is there are tried, still in list order: a
  // signature with a definite first byte cannot match without it.
  SignatureSet candidates = kIndex.anyLead;
  if (!matcher.data.empty())
    candidates |= kIndex.byFirstByte[static_cast<unsigned char>(matcher.data[0])];
  if (matcher.firstNonSpace < matcher.data.size()) {
    candidates |=
        kIndex.byFirstNonSpace[static_cast<unsigned char>(matcher.data[matcher.firstNonSpace])];
  }
  return firstMatch(matcher, candidates);
}

std::string_view detectContentTypeTryingEvery(std::string_view data) {
  return firstMatch(matcherFor(data), ~SignatureSet{0} >> (64 - kSignatures.size()));
}

}  // namespace ombrix::fileserver
