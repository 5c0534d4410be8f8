// The request parser must answer every byte sequence, whole or split at any point, the same
// way, and never read outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/httpserver/request_parser.hpp"

using ombrix::httpserver::Request;
using ombrix::httpserver::RequestParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool afterPost = data[0] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  Request whole;
  RequestParser p;
  p.reset(afterPost);
  auto step = p.feed(bytes, whole);
  std::size_t wholeHead = p.consumed();
  if (wholeHead > bytes.size()) std::abort();
  if (whole.header.records().size() > bytes.size()) std::abort();

  // The same bytes arriving in two pieces, then one byte at a time.
  std::size_t cut = data[0] % bytes.size();
  Request split;
  RequestParser q;
  q.reset(afterPost);
  auto got = q.feed(bytes.substr(0, cut), split);
  std::size_t splitHead = q.consumed();
  if (got == RequestParser::Step::needMore) {
    got = q.feed(bytes.substr(cut), split);
    splitHead += q.consumed();
  }
  Request single;
  RequestParser r;
  r.reset(afterPost);
  auto bytewise = RequestParser::Step::needMore;
  std::size_t singleHead = 0;
  for (std::size_t i = 0; i < bytes.size() && bytewise == RequestParser::Step::needMore; ++i) {
    bytewise = r.feed(bytes.substr(i, 1), single);
    singleHead += r.consumed();
  }
  if (got != step || bytewise != step) std::abort();
  if (step == RequestParser::Step::complete &&
      (splitHead != wholeHead || singleHead != wholeHead || split.method != whole.method ||
       split.url.path != whole.url.path || split.header.records() != whole.header.records() ||
       single.header.records() != whole.header.records()))
    std::abort();
  // A line that arrives whole is read where it lies, one in pieces where they are gathered:
  // the request, its framing and any refusal are the same either way.
  for (const auto* other : {&split, &single}) {
    if (other->host != whole.host || other->url.rawPath != whole.url.rawPath ||
        other->url.rawQuery != whole.url.rawQuery || other->contentLength != whole.contentLength)
      std::abort();
  }
  for (const auto* other : {&q, &r}) {
    const auto &a = other->framing(), &b = p.framing();
    if (a.chunked != b.chunked || a.contentLength != b.contentLength ||
        a.wantsClose != b.wantsClose || a.wants10KeepAlive != b.wants10KeepAlive ||
        a.isPreface != b.isPreface || a.expectContinue != b.expectContinue ||
        a.expectationFailed != b.expectationFailed)
      std::abort();
    if (step == RequestParser::Step::reject &&
        rejectionReply(other->rejection()) != rejectionReply(p.rejection()))
      std::abort();
  }
  if (step == RequestParser::Step::reject) (void)rejectionReply(p.rejection());
  return 0;
}
