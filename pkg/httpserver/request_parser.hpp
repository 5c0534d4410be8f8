#pragma once
// The request reader's I/O-free half. The connection hands it the bytes of the current
// request head as they arrive; it answers "need more", "complete" or "reject", checking
// each line as soon as it has arrived. Every byte is examined a bounded number of times,
// however the head is cut into pieces and however many lines are folded into one field.
// What to send back for a rejection is decided here too, so the connection only moves bytes.
//
//   request-line   = method SP target SP HTTP/x.y (CR)LF
//   header-line    = name ":" OWS value OWS (CR)LF     (SP/HT at a line start continues it)
//   end of head    = an empty line
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "request.hpp"

namespace ombrix::httpserver {

inline constexpr std::size_t kHeaderBudget = (1u << 20) + 4096;
inline constexpr std::size_t kPostStrayLineEnds = 4;

struct Rejection {
  enum class Kind {
    badRequest,     // the generic 400
    tooLarge,       // 431, then a lingering close
    unsupportedTE,  // 501
    status,         // code with text, in status line and body
  };
  Kind kind = Kind::badRequest;
  int code = 400;
  std::string text;
};

// The exact bytes the server writes for a rejected request.
std::string rejectionReply(const Rejection& r);

// What the connection needs to know about a request beyond what handlers see.
struct Framing {
  int64_t contentLength = 0;  // body bytes when not chunked
  bool chunked = false;
  bool wantsClose = false;  // the request asked for the connection to close
  bool wants10KeepAlive = false;
  bool isPreface = false;          // "PRI * HTTP/2.0" with no fields
  bool expectContinue = false;     // 100-continue armed
  bool expectationFailed = false;  // another Expect value: 417
};

class RequestParser {
 public:
  enum class Step { needMore, complete, reject };

  // Starts a new request; after a POST up to four stray CR/LF bytes may precede it.
  void reset(bool afterPost);
  // bytes: the next bytes received for this request, after those of earlier calls. The
  // parser keeps what it needs of them (the request line, the fields in `req.header`), so
  // the caller may drop them: nothing is scanned twice, and a head costs about its own size.
  Step feed(std::string_view bytes, Request& req);
  // Bytes of the last feed that the parser took: all of them unless the head completed,
  // then those up to and including its last line feed.
  std::size_t consumed() const { return consumed_; }
  // What to answer, once feed has returned reject.
  const Rejection& rejection() const { return rejection_; }
  const Framing& framing() const { return framing_; }

 private:
  Step takeStray(std::string_view& bytes);
  Step gatherRequestLine(std::string_view piece, bool ends, Request& req);
  Step headerLine(std::string_view line, std::string_view next, Request& req);
  Step gatherHeaderLine(std::string_view piece, bool ends, Request& req);
  std::string& withRoom(std::string& fields) const;
  Step finishLine(std::string_view kv, Request& req);
  enum class FieldKind { refused, skipped, host, kept };
  FieldKind classifyField(std::string_view kv, Request& req, std::size_t& colon, bool& withSpace);
  FieldKind takeHost(std::string_view value, Request& req);
  Step finishField(Request& req);
  void noteField(std::string_view name, bool withSpace);
  void noteAuthorization(std::string_view record, std::size_t colon, Request& req);
  Step requestLine(std::string_view line, Request& req);
  Step finishHead(Request& req);
  Step takeBodyFraming(Header& h, bool http11);
  void takeConnectionWishes(const Header& h, bool http10);
  Step reject(Rejection r);
  Step badRequest() { return reject(Rejection{}); }

  // Members ordered by size: a connection keeps its parser while idle.
  enum class State { stray, requestLine, headers, done } state_ = State::requestLine;
  std::size_t strayLeft_ = 0;
  std::string requestLine_;     // the request line while it arrives
  std::size_t fieldStart_ = 0;  // where the open field's text starts in the records
  std::size_t lineStart_ = 0;   // where a header line in pieces starts in the records
  std::size_t feedSize_ = 0;
  std::size_t consumed_ = 0;
  int hostFields_ = 0;
  enum Seen : unsigned {
    kTransferEncoding = 1,
    kContentLength = 2,
    kConnection = 4,
    kExpect = 8,
    kNameWithSpace = 16,
    kAuthorization = 32,
  };
  unsigned seen_ = 0;
  bool fieldOpen_ = false;  // a field's text waits in the records and may still be continued
  bool gathering_ = false;  // a header line in pieces is being gathered in the records
  bool hostMalformed_ = false;
  Rejection rejection_;
  Framing framing_;
};

// Parses a request target: origin form, absolute form, "*", or (CONNECT) authority form.
// Fills url and, from an absolute target, host. False when the target is malformed.
bool parseRequestTarget(std::string_view method, std::string_view target, Url& url,
                        std::string& host);
namespace detail {
// The same without the shortcut for a plain rooted path; every target takes this road.
bool parseAnyRequestTarget(std::string_view method, std::string_view target, Url& url,
                           std::string& host);
}  // namespace detail
// True when no byte is a control byte other than tab (nor DEL).
bool validFieldValue(std::string_view value);
// A trailer line of a chunked body (without its line end): a token name, a colon, a value.
bool validTrailerLine(std::string_view line);
// Decodes %XX escapes; false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out);
// True when the value holds the token (any letter case) between blanks or commas.
bool hasToken(std::string_view value, std::string_view token);
// True when one element of the comma-separated value is the token (any letter case).
bool valuesContainToken(std::string_view value, std::string_view token);

}  // namespace ombrix::httpserver
