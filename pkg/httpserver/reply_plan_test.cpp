/*
 * Checks the reply planner as a pure function: each test fills in a set of facts, plans, and
 * compares the fields of the result, with no socket or server involved. Small helpers start from a
 * finished 1.1 reply and change one aspect at a time, so they can be nested. The tests cover
 * framing and closing, dropped fields, the two-pass handling of an unread body, and the final
 * decision to keep the connection.
 */
#include "reply_plan.hpp"

#include <gtest/gtest.h>

namespace ombrix::httpserver {
namespace {

// A finished GET on HTTP/1.1 whose handler wrote `n` bytes and set nothing.
ReplyFacts done(std::size_t n = 5) {
  // The untouched defaults matter here: version 1.1, status 200, no body left unread and no
  // declared length, so planReply counts n as the length.
  ReplyFacts f;
  f.handlerDone = true;
  f.firstOutput = n;
  return f;
}

ReplyFacts http10(ReplyFacts f, bool keepAlive) {
  f.http11 = false;
  f.wants10KeepAlive = keepAlive;
  f.wantsClose = !keepAlive;
  return f;
}

ReplyFacts withStatus(ReplyFacts f, int status) {
  f.status = status;
  return f;
}

ReplyFacts streaming(ReplyFacts f) {  // the handler flushed or overflowed the buffer
  f.handlerDone = false;
  return f;
}

TEST(ReplyPlan, FramingAndReuseTable) {
  using F = BodyFraming;
  struct Case {
    const char* name;
    ReplyFacts facts;
    F framing;
    int64_t length;
    bool closeAfter;
    std::string_view connection;
  };
  auto head = done(0);
  head.isHead = true;
  auto headWrote = done(7);
  headWrote.isHead = true;
  // The handler is not done, so the 5 buffered bytes are not counted and the 9 can come only from
  // declaredLength.
  auto declared = streaming(done());
  declared.declaredLength = 9;
  declared.hasContentLength = true;
  declared.contentLength = "9";
  auto handlerClose = done();
  handlerClose.hasConnection = true;
  handlerClose.connection = "close";
  auto asksClose = done();
  asksClose.wantsClose = true;
  auto preface = done(0);
  preface.isPreface = true;
  preface.status = 400;
  // With "identity" chunking is ruled out and no length is known, so closing is the one way left
  // to mark the end, even on 1.1.
  auto identity = streaming(done());
  identity.transferEncoding = "identity";
  // The close for an unfinished 100-continue body is decided before the discard step, so this plan
  // never asks for a discard.
  auto continueUnread = done();
  continueUnread.expectContinue = true;
  continueUnread.bodyDeclared = true;
  continueUnread.bodyEnded = false;
  // As the handler has its own Connection field, the server adds none and the expected value is
  // empty.
  auto keepAliveOwnField = http10(done(), true);
  keepAliveOwnField.hasConnection = true;
  keepAliveOwnField.connection = "keep-alive";

  // An empty last column beside a close has two causes: a 1.0 client is sent no notice, and a
  // handler's own "close" is left to go out.
  Case cases[] = {
      {"counted", done(2048), F::length, 2048, false, ""},
      {"nothing written", done(0), F::length, 0, false, ""},
      {"streamed on 1.1", streaming(done()), F::chunked, -1, false, ""},
      {"streamed on 1.0", streaming(http10(done(), false)), F::untilClose, -1, true, ""},
      {"streamed on 1.0 keep-alive", streaming(http10(done(), true)), F::untilClose, -1, true, ""},
      {"1.0 keep-alive counted", http10(done(), true), F::length, 5, false, "keep-alive"},
      {"1.0 keep-alive, own field", keepAliveOwnField, F::length, 5, false, ""},
      {"1.0 without keep-alive", http10(done(), false), F::length, 5, true, ""},
      {"declared length", declared, F::length, 9, false, ""},
      {"HEAD, nothing written", head, F::none, -1, false, ""},
      {"HEAD, bytes counted", headWrote, F::none, 7, false, ""},
      {"304", withStatus(done(0), 304), F::none, -1, false, ""},
      {"204 streamed", streaming(withStatus(done(), 204)), F::none, -1, false, ""},
      {"handler says close", handlerClose, F::length, 5, true, ""},
      {"client asks close", asksClose, F::length, 5, true, "close"},
      {"HTTP/2 preface", preface, F::length, 0, true, "close"},
      {"identity on 1.1", identity, F::untilClose, -1, true, "close"},
      {"100-continue body unread", continueUnread, F::length, 5, true, "close"},
  };
  for (const auto& c : cases) {
    ReplyPlan p = planReply(c.facts);
    EXPECT_FALSE(p.discardFirst) << c.name;
    EXPECT_EQ(p.framing, c.framing) << c.name;
    EXPECT_EQ(p.contentLength, c.length) << c.name;
    EXPECT_EQ(p.closeAfter, c.closeAfter) << c.name;
    EXPECT_EQ(p.connection, c.connection) << c.name;
  }
}

TEST(ReplyPlan, BodilessStatusesDropTheirFields) {
  auto f = withStatus(done(0), 304);
  f.hasContentLength = true;
  f.contentLength = "10";
  f.transferEncoding = "chunked";
  ReplyPlan p = planReply(f);
  EXPECT_TRUE(p.dropContentLength && p.dropTransferEncoding && p.dropContentType);
  // Content-Type is dropped for 304 alone; 204 loses only the length and transfer fields.
  EXPECT_FALSE(planReply(withStatus(done(0), 204)).dropContentType);
}

TEST(ReplyPlan, LengthAndTransferEncodingConflict) {
  auto f = streaming(done());
  f.declaredLength = 5;
  f.hasContentLength = true;
  f.contentLength = "5";
  // A coding other than "chunked" or "identity" beats the declared length: the 5 is not sent and
  // the body goes out chunked.
  f.transferEncoding = "gzip";
  ReplyPlan p = planReply(f);
  EXPECT_TRUE(p.lengthConflict);
  EXPECT_TRUE(p.dropContentLength);
  EXPECT_EQ(p.framing, BodyFraming::chunked);
  EXPECT_FALSE(p.dropTransferEncoding);  // the handler's own coding stays
}

TEST(ReplyPlan, UnreadBodyIsDiscardedOnlyForAKeptConnection) {
  auto f = done();
  f.bodyDeclared = true;
  f.bodyEnded = false;
  // The first pass stops at discardFirst, before any framing is chosen, so only that flag is worth
  // checking.
  ReplyPlan first = planReply(f);
  EXPECT_TRUE(first.discardFirst);

  struct Case {
    Discard outcome;
    bool bodyEnded;
    bool closeAfter;
    bool limitHit;
    std::string_view connection;
  } cases[] = {
      {Discard::ended, true, false, false, ""},
      {Discard::tooBig, false, true, true, "close"},
      {Discard::failed, false, true, false, "close"},
  };
  // The second pass carries the outcome of the discard. With `ended` the body also counts as read,
  // so planning passes the discard step by; the other two outcomes close, and only `tooBig`
  // reports the limit.
  for (const auto& c : cases) {
    auto after = f;
    after.discard = c.outcome;
    after.bodyEnded = c.bodyEnded;
    ReplyPlan p = planReply(after);
    EXPECT_FALSE(p.discardFirst);
    EXPECT_EQ(p.closeAfter, c.closeAfter) << static_cast<int>(c.outcome);
    EXPECT_EQ(p.bodyLimitHit, c.limitHit) << static_cast<int>(c.outcome);
    EXPECT_EQ(p.connection, c.connection) << static_cast<int>(c.outcome);
  }
  // An HTTP/1.0 reply too gets the notice when the body was too large to read.
  auto old = http10(f, true);
  // The counted length of 5 first earns this reply "keep-alive"; the outcome then overwrites it
  // with "close".
  old.discard = Discard::tooBig;
  EXPECT_EQ(planReply(old).connection, "close");
  // A connection that closes anyway reads nothing more.
  auto closing = f;
  closing.wantsClose = true;
  EXPECT_FALSE(planReply(closing).discardFirst);
}

TEST(ReplyPlan, KeepAfterTheReply) {
  ReplyPlan counted = planReply(done(5));
  EXPECT_TRUE(mayKeepConnection(counted, false, 200, false, 5));
  EXPECT_FALSE(mayKeepConnection(counted, false, 200, true, 5));   // a write failed
  EXPECT_FALSE(mayKeepConnection(counted, false, 200, false, 4));  // shorter than declared
  EXPECT_TRUE(mayKeepConnection(counted, true, 200, false, 0));    // HEAD sends no body
  // The status passed in decides here: 304 has no body, so 0 bytes written against a planned 5 is
  // no mismatch.
  EXPECT_TRUE(mayKeepConnection(counted, false, 304, false, 0));
  // The byte count matches, so the refusal comes from the plan's closeAfter alone.
  ReplyPlan closing = planReply(http10(done(), false));
  EXPECT_FALSE(mayKeepConnection(closing, false, 200, false, 5));
}

}  // namespace
}  // namespace ombrix::httpserver
