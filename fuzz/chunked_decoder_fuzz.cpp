// The chunked body decoder must answer every byte sequence the same way whether it arrives
// whole or in two pieces, never take more than it was given, and never hand out more body
// bytes than the chunk sizes announce.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/httpserver/chunked_decoder.hpp"

using ombrix::httpserver::ChunkedDecoder;

namespace {

struct Result {
  ChunkedDecoder::Step end = ChunkedDecoder::Step::needMore;
  std::string body;
  std::size_t consumed = 0;
};

void run(ChunkedDecoder& dec, std::string_view piece, std::size_t maxData, Result& r) {
  while (r.end == ChunkedDecoder::Step::needMore) {
    auto o = dec.feed(piece, maxData);
    if (o.consumed > piece.size()) std::abort();
    if (o.step == ChunkedDecoder::Step::data && (o.data.empty() || o.data.size() > maxData))
      std::abort();
    r.consumed += o.consumed;
    piece.remove_prefix(o.consumed);
    if (o.step == ChunkedDecoder::Step::data) {
      r.body.append(o.data);
      continue;
    }
    if (o.step == ChunkedDecoder::Step::needMore) {
      if (!piece.empty()) std::abort();
      return;
    }
    r.end = o.step;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::size_t maxData = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ChunkedDecoder whole;
  Result a;
  run(whole, bytes, maxData, a);

  std::size_t cut = data[0] % bytes.size();
  ChunkedDecoder split;
  Result b;
  run(split, bytes.substr(0, cut), maxData, b);
  if (b.end == ChunkedDecoder::Step::needMore) run(split, bytes.substr(cut), maxData, b);

  if (a.end != b.end || a.body != b.body) std::abort();
  if (a.end == ChunkedDecoder::Step::done && a.consumed != b.consumed) std::abort();
  if (a.body.size() > bytes.size()) std::abort();
  return 0;
}
