/*
 * Decides how a reply's body is delimited, which of the handler's fields give way and whether the
 * connection closes afterwards. planReply settles the length first, because both later steps read
 * it. planConnection then runs before planFraming, which can still force a close and so reconciles
 * the Connection field last. A plan that asks for discardFirst returns with its framing undecided.
 */
#include "reply_plan.hpp"

#include "request_parser.hpp"

namespace ombrix::httpserver {
namespace {

// Closing decisions that do not depend on the framing; a body the handler left unread is
// discarded only for a connection that stays open.
void planConnection(const ReplyFacts& f, bool bodyAllowed, ReplyPlan& p) {
  p.closeAfter = f.bodyTooLarge || f.isPreface;
  p.bodyLimitHit = f.bodyTooLarge;
  if (f.wants10KeepAlive && !f.contentLength.empty() && f.connection == "keep-alive")
    p.closeAfter = false;
  bool knownLength = p.contentLength != -1;
  // An HTTP/1.0 connection can stay open only if the client can tell where the reply ends without
  // a close.
  if (f.wants10KeepAlive && (f.isHead || knownLength || !bodyAllowed)) {
    if (!f.hasConnection) p.connection = "keep-alive";
  } else if (!f.http11 || f.wantsClose) {
    p.closeAfter = true;
  }
  if (f.connection == "close") p.closeAfter = true;
  // A 100-continue body not read to its end leaves the connection's input undefined.
  if (f.expectContinue && !f.bodyEnded) p.closeAfter = true;
  if (!f.bodyDeclared || p.closeAfter || f.bodyEnded) return;
  switch (f.discard) {
    case Discard::notTried:
      p.discardFirst = true;
      break;
    case Discard::ended:
      break;
    case Discard::tooBig:
      p.closeAfter = true;
      p.bodyLimitHit = true;
      p.dropConnection = true;
      p.connection = "close";
      break;
    case Discard::failed:
      p.closeAfter = true;
      break;
  }
}

void planFraming(const ReplyFacts& f, bool bodyAllowed, ReplyPlan& p) {
  std::string_view te = f.transferEncoding;
  if (!bodyAllowed) {
    p.dropContentLength = p.dropTransferEncoding = true;
    p.dropContentType = f.status == 304;
    te = {};
  }
  bool knownLength = p.contentLength != -1;
  // The length yields to a transfer encoding: length 5 with "chunked" on an HTTP/1.1 GET with
  // status 200 goes out chunked, without Content-Length.
  if (knownLength && !te.empty() && te != "identity") {
    p.lengthConflict = p.dropContentLength = true;
    knownLength = false;
  }
  if (f.isHead || !bodyAllowed || f.status == 204) {
    p.dropTransferEncoding = true;
  } else if (knownLength) {
    p.dropTransferEncoding = true;
    p.framing = BodyFraming::length;
  } else if (f.http11 && te != "identity") {
    p.framing = BodyFraming::chunked;
    p.dropContentLength = true;
    if (te == "chunked") p.dropTransferEncoding = true;
  } else {
    // With neither length nor chunks, only the close marks the body's end.
    p.closeAfter = true;
    p.dropTransferEncoding = true;
    p.framing = BodyFraming::untilClose;
  }
  std::string_view connection = p.dropConnection ? std::string_view{} : f.connection;
  if (p.closeAfter && !hasToken(connection, "close")) {
    p.dropConnection = true;
    if (f.http11) p.connection = "close";
  }
}

}  // namespace

ReplyPlan planReply(const ReplyFacts& f) {
  ReplyPlan p;
  bool bodyAllowed = bodyAllowedForStatus(f.status);
  p.contentLength = f.declaredLength;
  // Once the handler is done, firstOutput counts the whole body: 12 bytes give length 12. A HEAD
  // without output gets no length, since 0 could misstate what GET would send.
  if (f.handlerDone && !f.hasTrailer && f.transferEncoding.empty() && bodyAllowed &&
      !f.hasContentLength && (!f.isHead || f.firstOutput > 0)) {
    p.contentLength = static_cast<int64_t>(f.firstOutput);
    p.autoLength = true;
  }
  planConnection(f, bodyAllowed, p);
  if (p.discardFirst) return p;
  planFraming(f, bodyAllowed, p);
  return p;
}

}  // namespace ombrix::httpserver
