#pragma once
// One parsed request, as handed to a handler. It belongs to that request alone.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "error.hpp"
#include "header.hpp"

namespace ombrix::httpserver {

struct Url {
  std::string path;         // percent-decoded path
  std::string rawPath;      // path as sent, when it differs from the encoded form of `path`
  std::string rawQuery;     // text after "?", still percent-encoded
  bool forceQuery = false;  // the target ended in a "?" with nothing after it
};

// Reads the request body; the connection supplies it (plain, chunked, or empty).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<char> buf) = 0;
};

// Fires when the peer goes away while a handler runs (or the reply is finished).
class CancelSignal {
 public:
  virtual ~CancelSignal() = default;
  virtual bool fired() const = 0;
  // Completes when the signal fires. Cancellable (use with awaitable operators).
  virtual asio::awaitable<void> wait() = 0;
};

class Request {
 public:
  std::string method;
  std::string requestUri;  // the target exactly as received
  Url url;
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;              // without Host
  std::string host;           // from an absolute-form target, else from the Host field
  int64_t contentLength = 0;  // -1 when the body is chunked
  std::string remoteAddr;     // "ip:port", IPv6 in brackets
  BodyReader* body = nullptr;
  CancelSignal* cancel = nullptr;
  // The value of the first Authorization field, as the parser saw it go by (the field stays
  // in `header` too); empty when there is none.
  std::string authorization;

  // Empties the request for the next head. Its texts keep their room, unless a long head
  // made them large: those let go of it.
  void reset();

  bool atLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
  asio::awaitable<Result<std::size_t>> readBody(std::span<char> buf);
  // Sleeps for d unless the peer goes away first; true when the whole time passed.
  asio::awaitable<bool> sleepUnlessCancelled(std::chrono::nanoseconds d);
};

// Lets the calling thread serve its other connections first: the caller goes on at the
// engine's next turn. For a handler that produces much output without waiting for anything.
asio::awaitable<void> yieldToOtherConnections();

}  // namespace ombrix::httpserver
