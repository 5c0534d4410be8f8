#pragma once
// How a reply is framed and whether its connection is kept: one pure decision, made when the
// reply's header is composed, from what the request asked for and what the handler set.
//
//   framing          none (HEAD, 1xx, 204, 304) | length | chunked (1.1) | until close (1.0)
//   Connection field the server adds: nothing, "keep-alive" (1.0) or "close"
//   close after      1.0 without keep-alive, "close" asked or set, the HTTP/2 preface, an
//                    unread 100-continue body, an unread body too large to discard, ...
#include <cstdint>
#include <string_view>

namespace ombrix::httpserver {

inline bool bodyAllowedForStatus(int code) {
  return (code < 100 || code > 199) && code != 204 && code != 304;
}

enum class BodyFraming { none, length, chunked, untilClose };

// What became of a request body the handler left unread, once the server tried to discard it.
enum class Discard { notTried, ended, tooBig, failed };

struct ReplyFacts {
  // The request.
  bool http11 = true;  // version 1.1 or later
  bool isHead = false;
  bool wantsClose = false;        // asked for the close, or 1.0 without keep-alive
  bool wants10KeepAlive = false;  // 1.0 with "keep-alive"
  bool isPreface = false;         // the HTTP/2 connection preface
  bool expectContinue = false;    // a 100-continue body
  bool bodyDeclared = false;      // a length above 0, or chunked
  bool bodyEnded = true;          // read to its end
  bool bodyTooLarge = false;      // the server stopped reading it (OPTIONS *)
  Discard discard = Discard::notTried;
  // The handler.
  int status = 200;
  bool handlerDone = false;     // returned with all its output in the response buffer
  std::size_t firstOutput = 0;  // bytes in the response buffer
  int64_t declaredLength = -1;  // a valid Content-Length it set
  bool hasContentLength = false;
  std::string_view contentLength;  // the first value of these fields
  bool hasTrailer = false;
  std::string_view transferEncoding;
  bool hasConnection = false;
  std::string_view connection;
};

struct ReplyPlan {
  bool discardFirst = false;  // discard the unread body, then plan again with the outcome
  BodyFraming framing = BodyFraming::none;
  int64_t contentLength = -1;  // the reply's length when known, declared or counted
  bool autoLength = false;     // the server adds Content-Length
  bool closeAfter = false;
  bool bodyLimitHit = false;    // an unread body too large to read: close after a linger
  std::string_view connection;  // the Connection field the server adds, if any
  bool dropConnection = false;  // these fields of the handler's are not sent
  bool dropTransferEncoding = false;
  bool dropContentLength = false;
  bool dropContentType = false;
  bool lengthConflict = false;  // both Transfer-Encoding and Content-Length: the length goes
};

ReplyPlan planReply(const ReplyFacts& facts);

// Once the reply has gone out: whether the connection may carry another request, provided a
// body still unread is then discarded to its end.
inline bool mayKeepConnection(const ReplyPlan& p, bool isHead, int status, bool writeFailed,
                              int64_t written) {
  if (p.closeAfter || writeFailed) return false;
  // A reply shorter or longer than its Content-Length leaves the peer unable to find the next.
  return isHead || p.contentLength == -1 || !bodyAllowedForStatus(status) ||
         p.contentLength == written;
}

}  // namespace ombrix::httpserver
