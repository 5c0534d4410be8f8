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
  if (step == RequestParser::Step::complete && p.headLength() > bytes.size()) std::abort();

  // The same bytes arriving in two pieces.
  std::size_t cut = data[0] % bytes.size();
  Request split;
  RequestParser q;
  q.reset(afterPost);
  auto first = q.feed(bytes.substr(0, cut), split);
  auto second = first == RequestParser::Step::needMore ? q.feed(bytes, split) : first;
  if (second != step) std::abort();
  if (step == RequestParser::Step::complete &&
      (q.headLength() != p.headLength() || split.method != whole.method ||
       split.url.path != whole.url.path || split.header.fields().size() != whole.header.fields().size()))
    std::abort();
  if (step == RequestParser::Step::reject) (void)rejectionReply(p.rejection());
  return 0;
}
