// Micro-benchmarks of the server core's pure functions: reading a request head, cleaning a
// path, canonical header names, the Date value.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <string_view>

#include "pkg/httpserver/header.hpp"
#include "pkg/httpserver/http_date.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/request_parser.hpp"
#include "pkg/httpserver/serve_mux.hpp"

namespace {

using ombrix::httpserver::Request;
using ombrix::httpserver::RequestParser;

// What wrk sends.
constexpr std::string_view kMinimalHead = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n";

// What a browser sends.
constexpr std::string_view kBrowserHead =
    "GET /docs/notes/2024/report%20final.pdf?download=1 HTTP/1.1\r\n"
    "Host: 192.168.1.5:9090\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Authorization: Basic NDgyOTEzOjA3MTY0NQ==\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://192.168.1.5:9090/docs/notes/2024/\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Range: bytes=1000-1999\r\n"
    "\r\n";

void parseWhole(benchmark::State& state, std::string_view head) {
  RequestParser parser;
  for (auto _ : state) {
    Request req;
    parser.reset(false);
    auto step = parser.feed(head, req);
    benchmark::DoNotOptimize(step);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void BM_ParseRequestMinimal(benchmark::State& state) {
  parseWhole(state, kMinimalHead);
}
void BM_ParseRequestBrowser(benchmark::State& state) {
  parseWhole(state, kBrowserHead);
}

// A head fed to one parser in pieces of `piece` bytes, as they come off the connection.
void parseInPieces(benchmark::State& state, std::string_view head, std::size_t piece) {
  RequestParser parser;
  for (auto _ : state) {
    Request req;
    parser.reset(false);
    RequestParser::Step step = RequestParser::Step::needMore;
    for (std::size_t at = 0; step == RequestParser::Step::needMore; at += piece)
      step = parser.feed(head.substr(at, piece), req);
    benchmark::DoNotOptimize(step);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void BM_ParseRequestBrowserInPieces(benchmark::State& state) {
  parseInPieces(state, kBrowserHead, 64);
}

// A large head in 1,000-byte pieces: 100,000 lines that are separate fields, or one field
// folded over 100,000 continuation lines. The cost per byte should be the same.
std::string largeHead(std::string_view line) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n";
  for (int i = 0; i < 100000; ++i) head += line;
  return head + "\r\n";
}

void BM_ParseLargeHeadPlainFields(benchmark::State& state) {
  static const std::string head = largeHead("Y: b\r\n");
  parseInPieces(state, head, 1000);
}
void BM_ParseLargeHeadFoldedField(benchmark::State& state) {
  static const std::string head = largeHead("    b\r\n");
  parseInPieces(state, head, 1000);
}

void BM_CanonicalRequestPathAlreadyClean(benchmark::State& state) {
  std::string_view p = "/docs/notes/2024/report final.pdf";
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::httpserver::canonicalRequestPath(p));
}

void BM_CanonicalRequestPathDirty(benchmark::State& state) {
  std::string_view p = "/docs//notes/./2024/../2025/./drafts/../report final.pdf/";
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::httpserver::canonicalRequestPath(p));
}

void BM_CanonicalHeaderKeyLower(benchmark::State& state) {
  std::string_view k = "content-type";
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::httpserver::canonicalHeaderKey(k));
}

void BM_CanonicalHeaderKeyCanonical(benchmark::State& state) {
  std::string_view k = "Accept-Encoding";
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::httpserver::canonicalHeaderKey(k));
}

void BM_CanonicalHeaderKeyLong(benchmark::State& state) {
  std::string_view k = "upgrade-insecure-requests";
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::httpserver::canonicalHeaderKey(k));
}

void BM_FormatHttpDate(benchmark::State& state) {
  std::time_t t = 1700000000;
  char out[29];
  for (auto _ : state) {
    ombrix::httpserver::formatHttpDate(t++, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_CurrentHttpDate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::httpserver::currentHttpDate());
}

}  // namespace

BENCHMARK(BM_ParseRequestMinimal);
BENCHMARK(BM_ParseRequestBrowser);
BENCHMARK(BM_ParseRequestBrowserInPieces);
BENCHMARK(BM_ParseLargeHeadPlainFields);
BENCHMARK(BM_ParseLargeHeadFoldedField);
BENCHMARK(BM_CanonicalRequestPathAlreadyClean);
BENCHMARK(BM_CanonicalRequestPathDirty);
BENCHMARK(BM_CanonicalHeaderKeyLower);
BENCHMARK(BM_CanonicalHeaderKeyCanonical);
BENCHMARK(BM_CanonicalHeaderKeyLong);
BENCHMARK(BM_FormatHttpDate);
BENCHMARK(BM_CurrentHttpDate);
