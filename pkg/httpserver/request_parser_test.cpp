/*
 * Checks the request parser and its helper functions against fixed cases and against a second way
 * of doing the same work. A request head goes through parsePieces, which feeds one parser piece by
 * piece and gathers verdict, request, framing and head length into an Outcome; expectSame then
 * compares two Outcomes. parse builds on both, so a case run with split set also proves that the
 * cuts make no difference. The target, percent-decoding and field-value tests compare a fast
 * routine with a plain one instead. Random tests seed their generators with constants, so a
 * failing input comes back on the next run.
 */
#include "request_parser.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "hex_digit.hpp"

namespace ombrix::httpserver {
namespace {

// Holds copies of what the parser reports, because the parser itself is local to parsePieces and
// is gone once that returns.
struct Outcome {
  RequestParser::Step step = RequestParser::Step::needMore;
  Request req;
  Rejection rejection;
  Framing framing;
  // Sum of consumed() over the feeds. For a completed head this is its length up to and including
  // the last line feed, wherever the cuts fell.
  std::size_t head = 0;
};

// Feeds one parser the bytes in the given pieces, as a connection does while they arrive.
Outcome parsePieces(std::string_view bytes, const std::vector<std::size_t>& cuts, bool afterPost) {
  Outcome o;
  RequestParser p;
  // The reset has to come before the first feed, since it decides whether stray line ends may
  // stand ahead of the request line.
  p.reset(afterPost);
  std::size_t from = 0;
  // The cuts must ascend and stay within the bytes. There is one more piece than there are cuts:
  // cuts {3, 7} of 10 bytes give 0-3, 3-7 and 7-10, and no cuts give one feed of everything.
  // Feeding stops at the first complete or reject, so a finished parser gets no further bytes.
  for (std::size_t i = 0; i <= cuts.size() && o.step == RequestParser::Step::needMore; ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    o.step = p.feed(bytes.substr(from, to - from), o.req);
    if (o.step == RequestParser::Step::complete) {
      // EXPECT rather than ASSERT, because ASSERT leaves the function with a plain return and this
      // one has to return an Outcome.
      EXPECT_LE(p.consumed(), to - from);
    }
    // consumed() speaks of the last feed alone, so it is added up after each one.
    o.head += p.consumed();
    from = to;
  }
  o.rejection = p.rejection();
  o.framing = p.framing();
  return o;
}

// Field-by-field comparison, so that a failure names the member that differs; `how` tells which
// way of cutting led to it. Comparing records() also covers the order and spelling of the stored
// fields, which single lookups would not. A member added to Framing or Request is checked here
// only once it gets a line of its own.
void expectSame(const Outcome& a, const Outcome& b, std::string_view how) {
  EXPECT_EQ(a.step, b.step) << how;
  // The head length counts only for a completed head. On a rejection the parser reports the whole
  // last piece as taken, so the sum depends on where the pieces were cut.
  if (a.step == RequestParser::Step::complete) {
    EXPECT_EQ(a.head, b.head) << how;
  }
  EXPECT_EQ(a.rejection.kind, b.rejection.kind) << how;
  EXPECT_EQ(a.rejection.text, b.rejection.text) << how;
  EXPECT_EQ(a.req.method, b.req.method) << how;
  EXPECT_EQ(a.req.requestUri, b.req.requestUri) << how;
  EXPECT_EQ(a.req.host, b.req.host) << how;
  EXPECT_EQ(a.req.authorization, b.req.authorization) << how;
  EXPECT_EQ(a.req.header.records(), b.req.header.records()) << how;
  EXPECT_EQ(a.rejection.code, b.rejection.code) << how;
  EXPECT_EQ(a.req.url.path, b.req.url.path) << how;
  EXPECT_EQ(a.req.url.rawPath, b.req.url.rawPath) << how;
  EXPECT_EQ(a.req.url.rawQuery, b.req.url.rawQuery) << how;
  EXPECT_EQ(a.req.contentLength, b.req.contentLength) << how;
  EXPECT_EQ(a.framing.chunked, b.framing.chunked) << how;
  EXPECT_EQ(a.framing.contentLength, b.framing.contentLength) << how;
  EXPECT_EQ(a.framing.wantsClose, b.framing.wantsClose) << how;
  EXPECT_EQ(a.framing.wants10KeepAlive, b.framing.wants10KeepAlive) << how;
  EXPECT_EQ(a.framing.isPreface, b.framing.isPreface) << how;
  EXPECT_EQ(a.framing.expectContinue, b.framing.expectContinue) << how;
  EXPECT_EQ(a.framing.expectationFailed, b.framing.expectationFailed) << how;
}

// Parses the bytes whole; with `split`, also one byte at a time and cut in two at every
// position, each fed to one parser, and every way must agree with the whole.
Outcome parse(std::string_view bytes, bool split, bool afterPost = false) {
  Outcome whole = parsePieces(bytes, {}, afterPost);
  // Without split nothing is compared: the caller gets the result of one feed and makes its own
  // checks.
  if (!split) return whole;
  std::vector<std::size_t> everyByte;
  // Cuts at 1, 2, ... size-1 give pieces of one byte each; the last byte goes in through the piece
  // that runs to the end.
  for (std::size_t n = 1; n < bytes.size(); ++n) everyByte.push_back(n);
  expectSame(parsePieces(bytes, everyByte, afterPost), whole, "byte by byte");
  // This parses the input once per position, so the cost grows with the square of its length. That
  // suits short heads; long inputs are better passed without split.
  for (std::size_t cut = 1; cut < bytes.size(); ++cut)
    expectSame(parsePieces(bytes, {cut}, afterPost), whole, "cut at " + std::to_string(cut));
  return whole;
}

using Step = RequestParser::Step;

// One head carries several transformations at once: the path is decoded while requestUri keeps its
// escapes, the query is split off, Host moves out of the header, the folded X-Long joins with a
// single space, and `accept` is found under another letter case.
TEST(RequestParser, AcceptsAndFillsRequest) {
  std::string bytes =
      "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: example.com\r\nX-Long: one\r\n  two\r\n"
      "accept: */*\r\n\r\nNEXT";
  for (bool split : {false, true}) {
    auto o = parse(bytes, split);
    ASSERT_EQ(o.step, Step::complete) << split;
    EXPECT_EQ(o.req.method, "GET");
    EXPECT_EQ(o.req.requestUri, "/a%20b/c?x=1&y");
    EXPECT_EQ(o.req.url.path, "/a b/c");
    EXPECT_EQ(o.req.url.rawQuery, "x=1&y");
    EXPECT_EQ(o.req.host, "example.com");
    EXPECT_FALSE(o.req.header.has("Host"));
    EXPECT_EQ(o.req.header.get("X-Long"), "one two");
    EXPECT_EQ(o.req.header.get("Accept"), "*/*");
    // The four bytes of "NEXT" belong to whatever follows, so the parser must leave them to the
    // caller.
    EXPECT_EQ(o.head, bytes.size() - 4);
  }
}

// Host leaves the header from wherever it stands; the records around it stay whole, also when
// the framing fields are rewritten after it is gone.
TEST(RequestParser, HostLeavesTheHeaderFromAnyPlace) {
  std::string bytes =
      "POST / HTTP/1.1\r\nA: 1\r\nContent-Length: 3\r\nHost:  h.example:80 \r\n"
      "Content-Length: 3\r\nB: two\r\n  folded\r\n\r\n";
  for (bool split : {false, true}) {
    auto o = parse(bytes, split);
    ASSERT_EQ(o.step, Step::complete) << split;
    EXPECT_EQ(o.req.host, "h.example:80");
    // Host stood between the two equal Content-Length fields. These end up as one record at the
    // end, while A and B keep their order and B holds its folded text. An error in cutting out
    // Host would show up here as a damaged neighbour.
    EXPECT_EQ(o.req.header.records(), "A:1\nB:two folded\nContent-Length:3\n") << split;
    EXPECT_EQ(o.req.contentLength, 3);
  }
  // Here Host is the last field, so nothing follows it that could be moved up into its place.
  auto last = parse("GET / HTTP/1.1\r\nX: 1\r\nHost: z\r\n\r\n", false);
  ASSERT_EQ(last.step, Step::complete);
  EXPECT_EQ(last.req.host, "z");
  EXPECT_EQ(last.req.header.records(), "X:1\n");
}

// Host is known in any letter case, and only then: every byte at every place of the name.
TEST(RequestParser, HostNameInAnyCaseAndNothingElse) {
  // HTTP/1.0 lets the request pass without a Host, so a changed name usually ends as an ordinary
  // field or a refusal, and the test needs to look only at req.host. A colon put into the name
  // cuts it short: "ho:t: v" is a field "ho" with the value "t: v".
  for (std::size_t at = 0; at < 4; ++at)
    for (int c = 0; c < 256; ++c) {
      std::string name = "host";
      name[at] = static_cast<char>(c);
      // The bound at 0x80 keeps the expected answer to ASCII letters, whatever tolower makes of
      // higher bytes in the current locale.
      bool isHost = std::tolower(c) == "host"[at] && c < 0x80;
      auto o = parse("GET / HTTP/1.0\r\n" + name + ": v\r\n\r\n", false);
      EXPECT_EQ(o.req.host == "v", isHost) << name;
      if (isHost) {
        EXPECT_EQ(o.step, Step::complete) << name;
        EXPECT_EQ(o.req.header.records(), "") << name;
      }
    }
}

// The credential check reads the first Authorization value from the request, not from the
// fields: the parser notes it as the field goes by, whichever way the line arrives.
TEST(RequestParser, NotesTheFirstAuthorizationValue) {
  // An empty first value still counts as the first: with "Authorization:" ahead of "Authorization:
  // Basic dTpw" the result is "", not the later credential. Inner blanks stay, so "Basic  dTpw"
  // keeps both spaces, while those around the value go. The case between two Content-Length fields
  // checks that the noted value survives the rewriting of the framing fields.
  struct Case {
    const char* fields;
    const char* want;
  } cases[] = {
      {"Authorization: Basic dTpw\r\n", "Basic dTpw"},
      {"X: 1\r\nauthorization:\t Basic  dTpw \r\n", "Basic  dTpw"},
      {"AUTHORIZATION: Basic\r\n dTpw\r\n", "Basic dTpw"},
      {"Authorization:\r\nAuthorization: Basic dTpw\r\n", ""},
      {"Authorization: one\r\nAuthorization: two\r\n", "one"},
      {"Authorizatio: x\r\nAuthorizations: y\r\n", ""},
      {"Content-Length: 0\r\nAuthorization: Basic dTpw\r\nContent-Length: 0\r\n", "Basic dTpw"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto o = parse(std::string("POST / HTTP/1.1\r\nHost: a\r\n") + c.fields + "\r\n", true);
    ASSERT_EQ(o.step, Step::complete) << c.fields;
    EXPECT_EQ(o.req.authorization, c.want) << c.fields;
    // The header lookup must give the same first value, so the noted copy and the stored field
    // cannot drift apart.
    EXPECT_EQ(o.req.header.get("Authorization"), c.want) << c.fields;
  }
}

// A field is refused outright exactly when it has no colon, or a byte before its first colon
// that is neither a token's nor a space: random field lines against that rule.
TEST(RequestParser, FieldNameRuleOverARandomSweep) {
  // The colon stands twice in the alphabet, so more of the short fields contain one. Tab and "@"
  // are the bytes that make a name refusable; the space is not.
  std::mt19937 rng(17);
  static constexpr std::string_view kBytes = "aH: @:x\t-";
  for (int i = 0; i < 5000; ++i) {
    std::string field(1, "aHx"[rng() % 3]);  // not blank: a line of its own
    for (std::size_t n = rng() % 8; n > 0; --n) field.push_back(kBytes[rng() % kBytes.size()]);
    auto colon = field.find(':');
    bool refused = colon == std::string::npos;
    // Only bytes before the first colon count: "a@:x" is refused, "a:@x" is not. Without a colon
    // the field is already refused and the loop does not run.
    for (std::size_t k = 0; !refused && k < colon; ++k)
      refused = !isTokenChar(static_cast<unsigned char>(field[k])) && field[k] != ' ';
    for (bool split : {false, true}) {
      auto o = parse("GET / HTTP/1.0\r\n" + field + "\r\n\r\n", split);
      // The kind matters as well as the step. A name with a space, such as "a b:", is rejected
      // too, but later and with a status text, so it must not count as refused outright.
      EXPECT_EQ(o.step == Step::reject && o.rejection.kind == Rejection::Kind::badRequest, refused)
          << field;
    }
  }
}

// Lines may end in a bare line feed, and only from HTTP/1.1 on is a missing Host refused.
TEST(RequestParser, BareLineFeedsAndHttp10WithoutHost) {
  auto o = parse("GET / HTTP/1.0\nUser-Agent: x\n\n", true);
  ASSERT_EQ(o.step, Step::complete);
  EXPECT_EQ(o.req.protoMinor, 0);
}

TEST(RequestParser, RejectionTable) {
  using K = Rejection::Kind;
  // The cases sit close to the accepted forms. The huge length 9223372036854775808 is 2^63, one
  // more than the int64_t contentLength can hold, and the two lengths are refused because 5 and 6
  // differ; FramingRules shows that equal ones pass. The "bad host" group fixes which fault wins
  // when a head has several, so reordering the parser's checks shows up here.
  struct Case {
    const char* name;
    std::string bytes;
    K kind;
    int code;
    const char* text;
  } cases[] = {
      {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", K::badRequest, 400, ""},
      {"no version", "GET /\r\n\r\n", K::badRequest, 400, ""},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"one space", "GET HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"space after target", "GET /a  HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"two versions", "GET / HTTP/1.1 HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"space in absolute target", "GET http://a/b c HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest,
       400, ""},
      {"bad method", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"bad version", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"relative target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", K::badRequest, 400, ""},
      {"leading space header", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", K::badRequest, 400, ""},
      {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", K::badRequest, 400, ""},
      {"control in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", K::badRequest, 400,
       ""},
      {"bad name byte", "GET / HTTP/1.1\r\nHost: a\r\nX@y: 1\r\n\r\n", K::badRequest, 400, ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", K::badRequest, 400, ""},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       K::badRequest, 400, ""},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", K::badRequest, 400,
       ""},
      {"huge length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
       K::badRequest, 400, ""},
      {"gzip te", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       K::unsupportedTE, 501, ""},
      {"http2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", K::status, 505,
       "unsupported protocol version"},
      {"http09", "GET / HTTP/0.9\r\n\r\n", K::status, 505, "unsupported protocol version"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", K::status, 400, "missing required Host header"},
      {"bad host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", K::status, 400, "malformed Host header"},
      // A malformed Host is refused in its turn: after the framing's and the version's faults,
      // before a name with a space.
      {"bad host, gzip te", "POST / HTTP/1.1\r\nHost: a b\r\nTransfer-Encoding: gzip\r\n\r\n",
       K::unsupportedTE, 501, ""},
      {"bad host, http2", "GET / HTTP/2.0\r\nHost: a b\r\n\r\n", K::status, 505,
       "unsupported protocol version"},
      {"bad host, space in name", "GET / HTTP/1.1\r\nFoo Bar: 1\r\nHost: a b\r\n\r\n", K::status,
       400, "malformed Host header"},
      {"space in name", "GET / HTTP/1.1\r\nHost: a\r\nFoo Bar: 1\r\n\r\n", K::status, 400,
       "invalid header name"},
      // The preface goes without Host only when it carries no field at all, not even one that
      // the framing takes out.
      {"preface with a field", "PRI * HTTP/2.0\r\nTransfer-Encoding: chunked\r\n\r\n", K::status,
       400, "missing required Host header"},
  };
  for (const auto& c : cases) {
    for (bool split : {false, true}) {
      auto o = parse(c.bytes, split);
      ASSERT_EQ(o.step, Step::reject) << c.name << " split=" << split;
      EXPECT_EQ(o.rejection.kind, c.kind) << c.name;
      // Code and text belong to the status kind; for the others the kind alone picks the reply.
      if (c.kind == K::status) {
        EXPECT_EQ(o.rejection.code, c.code) << c.name;
        EXPECT_EQ(o.rejection.text, c.text) << c.name;
      }
    }
  }
}

// A parser that refused a request with a text of its own refuses the next one afresh.
TEST(RequestParser, RejectionOfTheNextRequestStandsAlone) {
  // The same parser serves both requests, as on a kept connection. Both refusals have code 400, so
  // it is the text that would betray a leftover from the first one.
  RequestParser p;
  Request req;
  p.reset(false);
  ASSERT_EQ(p.feed("GET / HTTP/1.1\r\n\r\n", req), Step::reject);
  EXPECT_EQ(p.rejection().text, "missing required Host header");
  // Request and parser are reset separately; the parser's reset does not receive the request and
  // cannot clear it.
  req.reset();
  p.reset(false);
  ASSERT_EQ(p.feed("GET / HTTP/1.1\r\nnocolon\r\n\r\n", req), Step::reject);
  EXPECT_EQ(p.rejection().kind, Rejection::Kind::badRequest);
  EXPECT_EQ(p.rejection().code, 400);
  EXPECT_EQ(p.rejection().text, "");
  // The reply has no Content-Length, so its body ends where the connection closes.
  EXPECT_EQ(rejectionReply(p.rejection()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
}

// On HTTP/1.0 the Transfer-Encoding does not count and the length of 3 stands, although gzip would
// be a 501 on HTTP/1.1.
TEST(RequestParser, FramingRules) {
  auto te10 =
      parse("POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", false);
  ASSERT_EQ(te10.step, Step::complete);
  EXPECT_EQ(te10.req.contentLength, 3);
  auto chunked =
      parse("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n",
            false);
  ASSERT_EQ(chunked.step, Step::complete);
  // Chunked framing wins over Content-Length: the request's length becomes -1, and the
  // Content-Length field is removed so that handlers do not see a length that does not apply.
  EXPECT_EQ(chunked.req.contentLength, -1);
  EXPECT_FALSE(chunked.req.header.has("Content-Length"));
  auto same =
      parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5 \r\n\r\n", false);
  // The second value has a trailing blank. Both trim to "5", so they count as the same length.
  ASSERT_EQ(same.step, Step::complete);
  EXPECT_EQ(same.req.contentLength, 5);
  auto v15 = parse("GET / HTTP/1.5\r\nHost: a\r\n\r\n", false);
  ASSERT_EQ(v15.step, Step::complete);
  auto preface = parse("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true);
  ASSERT_EQ(preface.step, Step::complete);
  // 14 bytes of request line, its CRLF and the empty line's CRLF make 18; "SM" and what follows it
  // stay unread.
  EXPECT_EQ(preface.head, 18u);
  auto connect = parse("CONNECT example.com:443 HTTP/1.1\r\n\r\n", false);
  ASSERT_EQ(connect.step, Step::complete);
  // CONNECT needs no Host field even on HTTP/1.1, because the authority in the target supplies the
  // host; the path stays empty.
  EXPECT_EQ(connect.req.host, "example.com:443");
  EXPECT_EQ(connect.req.url.path, "");
  auto emptyName = parse("GET / HTTP/1.1\r\nHost: a\r\n: skipped\r\n\r\n", false);
  // A field with an empty name does not cause a refusal, in contrast to a trailer line, where
  // validTrailerLine turns it down.
  ASSERT_EQ(emptyName.step, Step::complete);
}

TEST(RequestParser, StrayLineEndsOnlyAfterPost) {
  // Two CRLF pairs are four bytes, exactly what kPostStrayLineEnds allows. Without a POST before
  // it, one CRLF already reads as an empty request line.
  EXPECT_EQ(parse("\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", true, true).step, Step::complete);
  EXPECT_EQ(parse("\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false).step, Step::reject);
}

TEST(RequestParser, TlsHandshakeRejectedOnceALineFeedArrives) {
  // The length is given because the bytes contain zeros; built from the bare literal, the string
  // would end at the first one, after four bytes.
  std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // The request line is judged only when its line feed arrives, so even bytes that can never form
  // one wait until then.
  EXPECT_EQ(parse(hello, false).step, Step::needMore);
  EXPECT_EQ(parse(hello + "\n", false).step, Step::reject);
}

TEST(RequestParser, FieldValuesHoldNoStrayCarriageReturn) {
  // Only the one carriage return directly before the line feed belongs to the line end. "5\r\r\n"
  // therefore leaves "5\r" as the value, which must be refused and not trimmed to 5. The other
  // cases put the stray byte into a folded line, inside a word and between trailing blanks, where
  // trimming more than space and tab would hide it.
  const char* cases[] = {
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n \rtwo\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: o\rne\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: one \r \r\n\r\n",
  };
  for (const char* bytes : cases) {
    auto o = parse(bytes, true);
    ASSERT_EQ(o.step, Step::reject) << bytes;
    EXPECT_EQ(o.rejection.kind, Rejection::Kind::badRequest) << bytes;
  }
}

TEST(RequestParser, FoldedAndTrimmedValues) {
  // Each line is trimmed, then joined with one space: "a \t" and " \t b " give "a b". If the first
  // line is empty, the joining space leads the value and goes too. A line that starts with a blank
  // continues the field even when it looks like a field itself, hence "a b c: d".
  struct Case {
    const char* field;
    const char* want;
  } cases[] = {
      {"X: a \t\r\n \t b \r\n", "a b"},
      {"X:\r\n b\r\n", "b"},
      {"X: a\r\n \r\n", "a "},  // a blank continuation still adds its joining space
      {"X: a\r\n\tb\r\n c: d\r\n", "a b c: d"},
      {"X:   \r\n", ""},
  };
  for (const auto& c : cases) {
    // The Y field shows that X was closed properly and took nothing from the line after it.
    std::string bytes = std::string("GET / HTTP/1.1\r\nHost: a\r\n") + c.field + "Y: z\r\n\r\n";
    auto o = parse(bytes, true);
    ASSERT_EQ(o.step, Step::complete) << c.field;
    EXPECT_EQ(o.req.header.get("X"), c.want) << c.field;
    EXPECT_EQ(o.req.header.get("Y"), "z") << c.field;
  }
  // A field without a colon may take it from its continuation; the name then holds a space.
  auto o = parse("GET / HTTP/1.1\r\nHost: a\r\nFoo\r\n :bar\r\n\r\n", true);
  ASSERT_EQ(o.step, Step::reject);
  EXPECT_EQ(o.rejection.text, "invalid header name");
}

// Random heads built from the lines that steer the parser (Host in its spellings, folded and
// blank lines, framing fields, bad bytes, empty names), each fed whole, byte by byte and cut
// at random places. A line that arrives whole is read where it lies, a line in pieces once
// they are gathered; a field the next byte shows complete is finished at once, one that may
// be continued waits in the records: every way must give the same request or refusal.
TEST(RequestParser, RandomHeadsAgreeHoweverTheyAreCut) {
  const char* lines[] = {"Host: a.example:80",
                         "host:b",
                         "HOST: \t c d ",
                         "Host: x\x01",
                         "Host :y",
                         "Hostx: z",
                         "X-A: one",
                         "x-b:two  ",
                         " folded",
                         "\tmore",
                         " ",
                         ": empty name",
                         "nocolon",
                         "Foo Bar: 1",
                         "Connection: close",
                         "Connection: keep-alive",
                         "Expect: 100-continue",
                         "Expect: other",
                         "Content-Length: 3",
                         "Transfer-Encoding: chunked",
                         "V: a\x7f",
                         "V: \xc3\xa9",
                         "Authorization: Basic dTpw",
                         "authorization:  other "};
  const char* starts[] = {"GET /a HTTP/1.1", "POST /p?q HTTP/1.0",
                          "GET http://h.example/x HTTP/1.1", "PRI * HTTP/2.0"};
  std::mt19937 rng(13);
  for (int i = 0; i < 3000; ++i) {
    // Three line ends in four are CRLF and the rest bare line feeds, so both forms mix within one
    // head.
    std::string head = starts[rng() % std::size(starts)];
    head += rng() % 4 ? "\r\n" : "\n";
    for (std::size_t n = rng() % 6; n > 0; --n) {
      head += lines[rng() % std::size(lines)];
      head += rng() % 4 ? "\r\n" : "\n";
    }
    // "BODY" lies beyond the empty line, so comparing head lengths also shows whether a way of
    // feeding reads past the end.
    head += "\r\nBODY";
    Outcome whole = parsePieces(head, {}, false);
    std::vector<std::size_t> everyByte;
    for (std::size_t n = 1; n < head.size(); ++n) everyByte.push_back(n);
    expectSame(parsePieces(head, everyByte, false), whole, "byte by byte: " + head);
    std::vector<std::size_t> cuts;
    // Pieces of 1 to 9 bytes, between the extremes of one byte and the whole, so that a piece may
    // end one line and begin the next.
    for (std::size_t at = 1 + rng() % 9; at < head.size(); at += 1 + rng() % 9) cuts.push_back(at);
    expectSame(parsePieces(head, cuts, false), whole, "cut: " + head);
    if (whole.step == Step::complete) {
      // This holds without an Authorization field too, since both sides are then empty.
      EXPECT_EQ(whole.req.authorization, whole.req.header.get("Authorization")) << head;
    }
    // The checks above do not end the test, so without this one fault could be reported for
    // thousands of heads.
    if (::testing::Test::HasFailure()) break;
  }
}

// A field that the next line may still continue stays open, and is checked as soon as the
// first byte of the next line shows that it does not continue it: before that line has ended.
TEST(RequestParser, OpenFieldCheckedAtTheFirstByteOfTheNextLine) {
  // The empty continuation is fed as a piece of no bytes: it must leave the field open and ask for
  // more.
  for (const char* continuation : {"", " more\r\n", "\tmore \r\n"}) {
    for (bool refused : {false, true}) {
      Request req;
      RequestParser p;
      p.reset(false);
      std::string head =
          std::string("GET / HTTP/1.1\r\nHost: a\r\nX") + (refused ? "\x01" : "") + ": b\r\n";
      ASSERT_EQ(p.feed(head, req), Step::needMore) << continuation;
      ASSERT_EQ(p.feed(continuation, req), Step::needMore) << continuation;
      // A single byte decides. "Y" is not a blank, so the field before it is finished and checked
      // now, although the line that "Y" begins is still incomplete.
      EXPECT_EQ(p.feed("Y", req), refused ? Step::reject : Step::needMore) << continuation;
      if (!refused) {
        const std::string record = std::string("X:b") + (*continuation ? " more" : "") + "\n";
        // Only the start is compared, because the unfinished line beginning with "Y" may already
        // be gathered behind the finished record. Host is not there, so X comes first.
        EXPECT_TRUE(req.header.records().starts_with(record)) << req.header.records();
      }
    }
  }
}

TEST(RequestParser, FieldsCostNoMoreThanTheirBytes) {
  // Many tiny fields: the records the parser keeps are never larger than what arrived.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 20000; ++i) head += "a:\n";
  head += "\r\n";
  Request req;
  RequestParser p;
  p.reset(false);
  RequestParser::Step step = RequestParser::Step::needMore;
  std::size_t taken = 0;
  // The head is 16 + 9 + 20000 * 3 + 2 = 60027 bytes, so it takes 61 feeds, the last of 27 bytes;
  // substr shortens that piece by itself. As 1000 is not a multiple of 3, the cuts fall at each
  // place within the three-byte lines in turn.
  for (std::size_t at = 0; at < head.size() && step == RequestParser::Step::needMore; at += 1000) {
    step = p.feed(std::string_view(head).substr(at, 1000), req);
    taken += p.consumed();
  }
  ASSERT_EQ(step, Step::complete);
  EXPECT_EQ(req.header.size(), 20000u);
  EXPECT_EQ(req.header.values("A").size(), 20000u);
  // A record is name, colon, value and line feed, so "a:" needs 3 bytes and 20000 of them need
  // 60000, just below the 60027 received.
  EXPECT_LE(req.header.records().size(), head.size());
  EXPECT_EQ(taken, head.size());
}

TEST(RequestParser, ConsumedStopsAtTheEndOfTheHead) {
  Request req;
  RequestParser p;
  p.reset(false);
  std::string_view bytes = "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next";
  ASSERT_EQ(p.feed(bytes.substr(0, 10), req), Step::needMore);
  EXPECT_EQ(p.consumed(), 10u);
  ASSERT_EQ(p.feed(bytes.substr(10), req), Step::complete);
  // The second feed gets 26 bytes and takes 17. The 10 bytes of the first feed are not counted
  // again.
  EXPECT_EQ(p.consumed(), bytes.size() - 10 - 9);  // the head, without "GET /next"
}

// The decoder byte by byte, as written before it learnt to copy the text ahead of the first
// escape in one piece.
bool percentDecodeByteByByte(std::string_view in, std::string& out) {
  // The output is replaced, not appended to, so old content cannot leak into the result.
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two digits must follow the percent sign. In "%4" the index 0 + 2 reaches the size 2 and
    // fails; in "%41" the size is 3 and it passes.
    if (i + 2 >= in.size()) return false;
    int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash. The loop's own step passes the percent sign,
    // and the extra 2 below passes the digits.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

struct TargetParse {
  bool ok = false;
  Url url;
  std::string host;
};

// The flag picks the public function with its shortcut for plain rooted paths or the full parse
// behind it; each call starts from an empty Url and host.
TargetParse parseTarget(std::string_view method, std::string_view target, bool shortcut) {
  TargetParse t;
  t.ok = shortcut ? parseRequestTarget(method, target, t.url, t.host)
                  : detail::parseAnyRequestTarget(method, target, t.url, t.host);
  return t;
}

void expectSameTarget(std::string_view method, std::string_view target) {
  TargetParse fast = parseTarget(method, target, true);
  TargetParse full = parseTarget(method, target, false);
  EXPECT_EQ(fast.ok, full.ok) << method << " " << target;
  // After a refusal the outputs are not compared, only the verdict.
  if (!fast.ok || !full.ok) return;
  EXPECT_EQ(fast.url.path, full.url.path) << target;
  EXPECT_EQ(fast.url.rawPath, full.url.rawPath) << target;
  EXPECT_EQ(fast.url.rawQuery, full.url.rawQuery) << target;
  EXPECT_EQ(fast.url.forceQuery, full.url.forceQuery) << target;
  EXPECT_EQ(fast.host, full.host) << target;
}

// Random texts over the bytes that decide a target's road: slashes, dots, escapes, queries,
// controls, DEL, bytes above 127, a scheme's letters and plain letters.
std::string randomTarget(std::mt19937& rng) {
  static constexpr std::string_view kAlphabet("/./%2fA0?#:@\x01\x7f\x80\xffhtp ab", 23);
  std::string out;
  std::size_t n = rng() % 24;
  // The shortcut concerns rooted paths, so about half the texts get a slash in front to reach it;
  // the others test targets that must not take it.
  if (rng() % 2) out.push_back('/');
  for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[rng() % kAlphabet.size()]);
  return out;
}

// The plain-path shortcut gives what the full parse of the target gives, for every target.
TEST(RequestTarget, ShortcutAgreesWithTheFullParse) {
  const char* table[] = {"/",
                         "/small.txt",
                         "/a/b/c.html",
                         "//double",
                         "/a/../b",
                         "/%41",
                         "/a%2Fb",
                         "/bad%zz",
                         "/trailing%",
                         "/q?x=1",
                         "/q?",
                         "/q??",
                         "/ctl\x01",
                         "/del\x7f",
                         "/high\x80\xff",
                         "*",
                         "",
                         "relative",
                         "http://h.example/p?q",
                         "http://h.example",
                         "example.com:443",
                         "/#frag"};
  // The method matters because CONNECT takes its target as an authority, so a text valid for GET
  // may be refused there and the reverse.
  for (const char* method : {"GET", "CONNECT"})
    for (const char* target : table) expectSameTarget(method, target);
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string target = randomTarget(rng);
    // Every eighth target, 2500 of the 20000, goes through CONNECT.
    expectSameTarget(i % 8 ? "GET" : "CONNECT", target);
  }
}

TEST(PercentDecode, AgreesWithTheByteByByteDecoder) {
  std::mt19937 rng(11);
  // The percent sign is doubled to make escapes common, and "z" is there as a letter that is no
  // hex digit. With at most 9 bytes per input, escapes cut short by the end are frequent.
  static constexpr std::string_view kAlphabet("%%0aFz/ \x80", 9);
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    for (std::size_t n = rng() % 10; n > 0; --n) in.push_back(kAlphabet[rng() % kAlphabet.size()]);
    // The old text in the output shows whether percentDecode clears it even when the input is
    // empty or has no escape.
    std::string fast = "stale", slow;
    bool fastOk = percentDecode(in, fast), slowOk = percentDecodeByteByByte(in, slow);
    ASSERT_EQ(fastOk, slowOk) << in;
    // A failed decode may leave part of its output behind, so the texts are compared only after
    // success.
    if (fastOk) {
      EXPECT_EQ(fast, slow) << in;
    }
  }
  std::string out = "stale";
  EXPECT_TRUE(percentDecode("/plain", out));
  EXPECT_EQ(out, "/plain");
  EXPECT_TRUE(percentDecode("/a%20b%2F", out));
  EXPECT_EQ(out, "/a b/");
}

// The word-at-a-time check of a field value agrees with a byte-by-byte one, whatever byte
// stands at whatever place.
TEST(FieldValue, WordCheckAgreesWithTheByteCheck) {
  // The reference reads each byte as unsigned char. With a signed char, bytes from 0x80 up would
  // be negative, fall below 0x20 and be refused, though the rule allows them.
  auto byteCheck = [](std::string_view v) {
    for (unsigned char c : v)
      if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
    return true;
  };
  for (int c = 0; c < 256; ++c)
    for (std::size_t length = 1; length <= 17; ++length)
      for (std::size_t at = 0; at < length; ++at) {
        // The value is otherwise plain letters, so the verdict depends on this one byte. With
        // words of eight bytes, length 17 is two full words and one byte over, so each place in a
        // word and in the remainder gets its turn.
        std::string v(length, 'a');
        v[at] = static_cast<char>(c);
        ASSERT_EQ(validFieldValue(v), byteCheck(v)) << c << " at " << at << " of " << length;
      }
  std::mt19937 rng(3);
  // 0x1f and the space lie on either side of the lower limit, and tab is the control byte that
  // passes. Mixed with bytes above 0x7f in one value, they would show whether one byte disturbs
  // the verdict on its neighbour within a word.
  static constexpr std::string_view kBytes("\t\x1f \x7f\x80\xff\x01za", 9);
  for (int i = 0; i < 20000; ++i) {
    std::string v;
    for (std::size_t n = rng() % 24; n > 0; --n) v.push_back(kBytes[rng() % kBytes.size()]);
    ASSERT_EQ(validFieldValue(v), byteCheck(v)) << v;
  }
  EXPECT_TRUE(validFieldValue(""));
}

// The name must be a plain token here: a space in it or an empty name is refused at once, while a
// request head treats these two cases differently. An empty value is fine.
TEST(TrailerLine, Validity) {
  EXPECT_TRUE(validTrailerLine("Checksum: abc"));
  EXPECT_TRUE(validTrailerLine("X:"));
  EXPECT_FALSE(validTrailerLine("X: a\rb"));
  EXPECT_FALSE(validTrailerLine("no colon"));
  EXPECT_FALSE(validTrailerLine("Bad Name: 1"));
  EXPECT_FALSE(validTrailerLine(": 1"));
}

TEST(RejectionReply, ExactBytes) {
  // The text appears twice, after "400 Bad Request: " in the status line and again in the body.
  EXPECT_EQ(rejectionReply({Rejection::Kind::status, 400, "missing required Host header"}),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
            "header");
  // For this kind the body is a fixed sentence that differs from the status line, and the empty
  // text passed in does not show.
  EXPECT_EQ(rejectionReply({Rejection::Kind::unsupportedTE, 501, ""}),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");
}

TEST(HasToken, Boundaries) {
  EXPECT_TRUE(hasToken("100-Continue", "100-continue"));
  EXPECT_TRUE(hasToken("foo, keep-alive", "keep-alive"));
  // The match must end at a blank, a comma or the end of the value, so a longer word that begins
  // with the token does not count.
  EXPECT_FALSE(hasToken("keep-alivex", "keep-alive"));
  EXPECT_FALSE(hasToken("", "close"));
}

}  // namespace
}  // namespace ombrix::httpserver
