#include "request_body.hpp"

#include <cstring>

namespace ombrix::httpserver {
namespace {

constexpr std::string_view kCutShort = "the connection ended inside the request body";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// A declared length of 0 counts as ended from the start, so read() returns 0 before it gets to the
// 100 Continue.
RequestBody::RequestBody(Transport& transport, const Framing& framing)
    : transport_(transport),
      chunked_(framing.chunked),
      ended_(!framing.chunked && framing.contentLength == 0),
      continueArmed_(framing.expectContinue),
      remaining_(framing.chunked ? 0 : framing.contentLength) {}

Result<std::size_t> RequestBody::fail(std::string_view why) {
  failed_ = true;
  return std::unexpected(Error{std::string(why), EIO});
}

asio::awaitable<Result<std::size_t>> RequestBody::read(std::span<char> buf) {
  if (failed_) co_return std::unexpected(Error{"the request body could not be read", EIO});
  if (ended_ || buf.empty()) co_return std::size_t{0};
  if (continueArmed_) {
    // Disarmed before the write, so the interim reply is tried at most once.
    continueArmed_ = false;
    auto sent = co_await transport_.writeOut(kContinue);
    if (!sent) co_return std::unexpected(sent.error());
  }
  if (chunked_) co_return co_await readChunked(buf);
  co_return co_await readCounted(buf);
}

asio::awaitable<Result<std::size_t>> RequestBody::readCounted(std::span<char> buf) {
  if (transport_.buffered() == 0) {
    const std::size_t got = co_await transport_.fill();
    if (got == 0) co_return fail(kCutShort);
  }
  std::size_t n =
      std::min({buf.size(), transport_.buffered(), static_cast<std::size_t>(remaining_)});
  std::memcpy(buf.data(), transport_.input().data(), n);
  transport_.consume(n);
  remaining_ -= static_cast<int64_t>(n);
  if (remaining_ == 0) ended_ = true;
  co_return n;
}

asio::awaitable<Result<std::size_t>> RequestBody::readChunked(std::span<char> buf) {
  while (true) {
    auto o = chunks_.feed(transport_.input(), buf.size());
    if (o.step == ChunkedDecoder::Step::data) std::memcpy(buf.data(), o.data.data(), o.data.size());
    transport_.consume(o.consumed);
    switch (o.step) {
      case ChunkedDecoder::Step::data:
        co_return o.data.size();
      case ChunkedDecoder::Step::done:
        ended_ = true;
        co_return std::size_t{0};
      case ChunkedDecoder::Step::error:
        co_return fail(chunks_.error());
      case ChunkedDecoder::Step::needMore: {
        const std::size_t got = co_await transport_.fill();
        if (got == 0) co_return fail(kCutShort);
        break;
      }
    }
  }
}

asio::awaitable<RequestBody::Drain> RequestBody::drain(int64_t limit) {
  char scratch[4096];
  int64_t total = 0;
  // A body of exactly limit bytes gets one more read, which finds its end. The total dropped may
  // pass the limit by up to 4096.
  while (total <= limit) {
    auto n = co_await read(scratch);
    if (!n) co_return Drain::failed;
    if (*n == 0) co_return Drain::ended;
    total += static_cast<int64_t>(*n);
  }
  co_return Drain::tooBig;
}

}  // namespace ombrix::httpserver
