#pragma once
// The response writer: a handler's only way to answer. It holds back the first 2,048 bytes
// of output so that a short reply can carry Content-Length, composes the status line and
// header section when it must, and frames the body (length, chunked or close-delimited).
#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "header.hpp"
#include "reply_head.hpp"
#include "reply_plan.hpp"

namespace ombrix::httpserver {

class Request;
class RequestBody;
class Transport;
struct Framing;

inline constexpr std::size_t kResponseBuffer = 2048;

// Views of a header's fields, read in one pass: those of a usual reply fit on the stack.
// Valid until the header changes.
class FieldViews {
 public:
  explicit FieldViews(const Header& header) { read(header); }
  FieldViews(const FieldViews&) = delete;
  FieldViews& operator=(const FieldViews&) = delete;
  void read(const Header& header);
  std::span<Header::Field> all() { return {slots(), count_}; }
  // Puts the views in ascending byte order of their names; fields of one name keep theirs.
  void sortByName();

 private:
  static constexpr std::size_t kOnStack = 24;
  Header::Field* slots();

  std::array<Header::Field, kOnStack> stack_;
  std::vector<Header::Field> heap_;
  std::size_t count_ = 0;
};

// The first of each field the framing reads, found in one pass.
KnownFields knownFields(std::span<const Header::Field> fields);

class ResponseWriter {
 public:
  ResponseWriter(Transport& transport, RequestBody& body, const Framing& framing, Request& req);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  Header& header() { return header_; }
  // Sets the status; only the first call counts. The first write without it means 200.
  void writeHeader(int code);
  // Writes body bytes. A HEAD reply or a bodiless status counts them but sends nothing.
  asio::awaitable<Result<std::size_t>> write(std::string_view data);
  // Sends the header (if not yet sent) and everything buffered so far.
  asio::awaitable<Result<void>> flush();
  // Sends `length` bytes of the open file fd from `offset` as body bytes, without copying
  // them through user space where the framing allows. Returns the bytes sent.
  asio::awaitable<Result<int64_t>> sendFile(int fd, int64_t offset, int64_t length);

  int status() const { return status_; }
  bool isHead() const { return isHead_; }

  // Called by the connection when the handler has returned: completes the reply.
  // Returns whether the connection may carry another request.
  asio::awaitable<bool> finish();
  // Body bytes the handler wrote (for HEAD: counted, not sent).
  int64_t bytesWritten() const { return written_; }
  // The request body was larger than the server accepts: close after this reply.
  void markBodyTooLarge();
  bool bodyLimitHit() const { return plan_.bodyLimitHit; }

 private:
  bool bodyAllowed() const;
  bool chunked() const { return plan_.framing == BodyFraming::chunked; }
  // Composes the status line and header into the output, unless the reply must first read
  // the rest of the request body (to keep the connection): false then, and nothing done.
  bool sendHeaderAtOnce(std::string_view firstOutput);
  // The header of a reply that reads or gives up the request body's rest first.
  asio::awaitable<void> sendHeaderAfterDiscard(std::string_view firstOutput);
  ReplyFacts replyFacts(std::size_t firstOutput, const KnownFields& known) const;
  void composeHeader(std::string_view firstOutput, const KnownFields& known, FieldViews& fields);
  asio::awaitable<Discard> discardUnreadBody();
  asio::awaitable<Result<void>> emitBody(std::string_view data, bool more);
  asio::awaitable<Result<void>> emitBuffered(bool more);

  Transport& transport_;
  RequestBody& body_;
  const Framing& framing_;
  Request& req_;
  Header header_;
  std::string buffered_;  // the response buffer (up to kResponseBuffer bytes)
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headerSent_ = false;
  bool isHead_ = false;
  bool writeFailed_ = false;
  bool handlerDone_ = false;
  bool bodyTooLarge_ = false;
  int64_t declaredLength_ = -1;  // a valid Content-Length the handler set
  ReplyPlan plan_;               // decided when the header is composed
  int64_t written_ = 0;          // body bytes the handler wrote
};

}  // namespace ombrix::httpserver
