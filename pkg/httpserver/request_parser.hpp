#pragma once
// The request reader's I/O-free half. The connection hands it every byte of the current
// request head received so far; it answers "need more", "complete" or "reject", checking
// each line as soon as it has arrived. What to send back for a rejection is decided here
// too, so the connection only moves bytes.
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
  bool chunked = false;
  int64_t contentLength = 0;  // body bytes when not chunked
  bool wantsClose = false;    // the request asked for the connection to close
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
  // data: every byte received for this request so far (it only grows between calls).
  Step feed(std::string_view data, Request& req);
  // After complete: bytes of data that belonged to the head (stray bytes included).
  std::size_t headLength() const { return pos_; }
  const Rejection& rejection() const { return rejection_; }
  const Framing& framing() const { return framing_; }

 private:
  Step requestLine(std::string_view line, Request& req);
  Step headerLine(std::string_view line, Request& req);
  Step finishHead(Request& req);
  Step reject(Rejection r);
  Step badRequest() { return reject(Rejection{}); }

  enum class State { stray, requestLine, headers } state_ = State::requestLine;
  bool afterPost_ = false;
  std::size_t pos_ = 0;  // start of the next unprocessed line
  bool firstHeader_ = true;
  int hostFields_ = 0;
  Rejection rejection_;
  Framing framing_;
};

// Parses a request target: origin form, absolute form, "*", or (CONNECT) authority form.
// Fills url and, from an absolute target, host. False when the target is malformed.
bool parseRequestTarget(std::string_view method, std::string_view target, Url& url,
                        std::string& host);
// Decodes %XX escapes; false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out);
// True when the value holds the token (any letter case) between blanks or commas.
bool hasToken(std::string_view value, std::string_view token);
// True when one element of the comma-separated value is the token (any letter case).
bool valuesContainToken(std::string_view value, std::string_view token);

}  // namespace ombrix::httpserver
