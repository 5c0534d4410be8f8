#pragma once
// The response writer: a handler's only way to answer. It holds back the first 2,048 bytes
// of output so that a short reply can carry Content-Length, composes the status line and
// header section when it must, and frames the body (length, chunked or close-delimited).
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "header.hpp"

namespace ombrix::httpserver {

class Conn;
class Request;

inline constexpr std::size_t kResponseBuffer = 2048;

class ResponseWriter {
 public:
  ResponseWriter(Conn& conn, Request& req);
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
  bool wroteHeader() const { return wroteHeader_; }
  bool headerSent() const { return headerSent_; }
  bool isHead() const { return isHead_; }

  // Called by the connection when the handler has returned: completes the reply.
  // Returns whether the connection may carry another request.
  asio::awaitable<bool> finish();
  // Body bytes the handler wrote (for HEAD: counted, not sent).
  int64_t bytesWritten() const { return written_; }
  bool wroteAnything() const { return written_ > 0 || headerSent_; }
  // The request body was larger than the server accepts: close after this reply.
  void markBodyTooLarge();
  bool bodyLimitHit() const { return bodyLimitHit_; }

 private:
  friend class Conn;
  bool bodyAllowed() const;
  asio::awaitable<void> sendHeader(std::string_view firstOutput);
  void composeHeader(std::string_view firstOutput);
  asio::awaitable<void> discardUnreadBody();
  asio::awaitable<Result<void>> emitBody(std::string_view data, bool more);
  asio::awaitable<Result<void>> emitBuffered(bool more);

  Conn& conn_;
  Request& req_;
  Header header_;
  std::string buffered_;  // the response buffer (up to kResponseBuffer bytes)
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headerSent_ = false;
  bool isHead_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool writeFailed_ = false;
  bool handlerDone_ = false;
  bool bodyLimitHit_ = false;
  bool autoLength_ = false;
  std::string_view extraConnection_;
  int64_t contentLength_ = -1;  // the reply's length when known (declared or computed)
  int64_t written_ = 0;         // body bytes the handler wrote
};

}  // namespace ombrix::httpserver
