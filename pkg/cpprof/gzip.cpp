/*
 * Compresses and inflates whole buffers in memory by running zlib's streaming calls in a loop.
 * Each turn offers the unread input, collects up to one chunk of output and advances by what zlib
 * really took. Every exit after a successful init ends the stream, which frees zlib's internal
 * state.
 */
#include "pkg/cpprof/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace ombrix::cpprof {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 15-bit window, gzip header instead of zlib's
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 64 * 1024;

// z.msg may be null, hence the fallback text.
Error zlibError(const char* what, const z_stream& z) {
  return Error{std::string(what) + ": " + (z.msg ? z.msg : "zlib error")};
}

// zlib counts in 32-bit units; feed large inputs in pieces.
uInt clampToUInt(std::size_t n) {
  return static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
}

}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::unexpected(zlibError("gzip", z));
  }
  std::string out;
  std::size_t consumed = 0;
  int rc = Z_OK;
  char buf[kChunk];
  while (rc != Z_STREAM_END) {
    const std::size_t remaining = data.size() - consumed;
    const uInt offered = clampToUInt(remaining);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    z.avail_in = offered;
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = kChunk;
    // Z_FINISH is sent once the rest fits in one offer. The rest only shrinks, so later calls keep
    // sending it, as zlib requires. Empty input finishes at once and still gives a valid gzip
    // stream.
    rc = deflate(&z, offered == remaining ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      auto err = zlibError("gzip", z);
      deflateEnd(&z);
      return std::unexpected(err);
    }
    // avail_in now holds what zlib left unread, so the difference is what it took.
    consumed += offered - z.avail_in;
    out.append(buf, kChunk - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

Result<std::string> gzipDecompress(std::string_view data, std::size_t maxOutput) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return std::unexpected(zlibError("gunzip", z));
  std::string out;
  char buf[kChunk];
  std::size_t consumed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const uInt offered = clampToUInt(data.size() - consumed);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    z.avail_in = offered;
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = kChunk;
    rc = inflate(&z, Z_NO_FLUSH);
    consumed += offered - z.avail_in;
    const std::size_t produced = kChunk - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR means no progress was possible; with all input used, the stream was cut short.
      const bool truncated = rc == Z_BUF_ERROR && consumed == data.size();
      auto err = truncated ? Error{"gunzip: unexpected end of data"} : zlibError("gunzip", z);
      inflateEnd(&z);
      return std::unexpected(err);
    }
    // Checked before appending, so out never grows past maxOutput; a result of exactly maxOutput
    // bytes is accepted.
    if (out.size() + produced > maxOutput) {
      inflateEnd(&z);
      return std::unexpected(Error{"gunzip: data larger than the limit"});
    }
    out.append(buf, produced);
    // Catches input that ends before any data, such as a gzip header alone: zlib accepts the bytes
    // but produces nothing.
    if (rc == Z_OK && produced == 0 && consumed == data.size()) {
      inflateEnd(&z);
      return std::unexpected(Error{"gunzip: unexpected end of data"});
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace ombrix::cpprof
