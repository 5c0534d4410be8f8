#pragma once
// One request's body, read from the connection's transport: counted by its length or
// decoded from chunks, with the interim 100 Continue reply sent on the first read when the
// client asked for it and the handler has written nothing yet. It lives as long as its request.
#include "chunked_decoder.hpp"
#include "request.hpp"
#include "request_parser.hpp"
#include "transport.hpp"

namespace ombrix::httpserver {

// Most request-body bytes the server reads and discards after a handler, to keep the
// connection for the next request.
inline constexpr int64_t kBodyDrainAllowance = 256 * 1024;

class RequestBody final : public BodyReader {
 public:
  RequestBody(Transport& transport, const Framing& framing);

  // Reads up to buf.size() bytes; 0 when the body has ended.
  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override;

  // Reads and drops up to `limit` bytes: the body's state afterwards.
  enum class Drain { ended, tooBig, failed };
  asio::awaitable<Drain> drain(int64_t limit);

  bool ended() const { return ended_; }
  bool chunked() const { return chunked_; }
  // Bytes still to come of a body with a declared length.
  int64_t remaining() const { return remaining_; }
  // The reply has begun: a 100 Continue may no longer be sent.
  void disarmContinue() { continueArmed_ = false; }

 private:
  asio::awaitable<Result<std::size_t>> readCounted(std::span<char> buf);
  asio::awaitable<Result<std::size_t>> readChunked(std::span<char> buf);
  Result<std::size_t> fail(std::string_view why);

  Transport& transport_;
  ChunkedDecoder chunks_;
  bool chunked_;
  bool ended_;
  bool failed_ = false;
  bool continueArmed_;
  int64_t remaining_;
};

}  // namespace ombrix::httpserver
