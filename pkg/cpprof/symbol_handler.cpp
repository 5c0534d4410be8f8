/*
 * Turns "+"-separated code addresses, from a POST body or from the query string, into a plain-text
 * list of addresses and function names. serve chooses the input; both readers push it through a
 * SymbolWordReader whose callback appends symbolLine's result to one shared string. A reader
 * returns a failure line or an empty string, so names found before a failure still reach the
 * client, with the failure after them.
 */
#include <cstdio>

#include "pkg/cpprof/diagnostics_reply.hpp"
#include "pkg/cpprof/handlers.hpp"
#include "pkg/cpprof/parse_number.hpp"
#include "pkg/cpprof/symbol_lookup.hpp"
#include "pkg/cpprof/symbolizer.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"

namespace ombrix::cpprof {

std::string symbolLine(std::string_view word) {
  const auto address = parseUintAnyBase(word);
  if (!address || *address == 0) return {};
  const auto symbol = Symbolizer::global().lookup(*address);
  if (!symbol) return {};
  char hex[24];
  // The address is printed in hex whatever base the word used: "4198896" comes back as 0x4011f0. A
  // 64-bit value needs at most 19 bytes here, terminator included.
  std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(*address));
  return std::string(hex) + " " + symbol->name + "\n";
}

namespace {

// The body of a POST, read in buffer-sized pieces; returns the failure line, if any.
asio::awaitable<std::string> readWordsFromBody(httpserver::Request& r, std::string& out) {
  SymbolWordReader reader;
  auto onWord = [&out](std::string_view word) { out += symbolLine(word); };
  char buf[kSymbolReadBuffer];
  for (;;) {
    // A word may straddle two reads; the reader keeps the unfinished part between feeds.
    auto n = co_await r.readBody(buf);
    if (!n) {
      std::string failure = "reading request: " + n.error().text + "\n";
      co_return failure;
    }
    if (*n == 0) break;
    if (!reader.feed(std::string_view(buf, *n), onWord)) {
      std::string failure = std::string("reading request: ") + kWordTooLong + "\n";
      co_return failure;
    }
  }
  // The last word has no "+" after it, so only finish hands it over.
  reader.finish(onWord);
  co_return std::string();
}

std::string readWordsFromQuery(std::string_view query, std::string& out) {
  SymbolWordReader reader;
  auto onWord = [&out](std::string_view word) { out += symbolLine(word); };
  if (!reader.feed(query, onWord)) return std::string("reading request: ") + kWordTooLong + "\n";
  reader.finish(onWord);
  return {};
}

}  // namespace

asio::awaitable<void> SymbolHandler::serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  setNoSniff(w);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // Everything is collected first, so the answer leaves in one write.
  std::string out = "num_symbols: 1\n";
  std::string failure;
  if (r.method == "POST") {
    failure = co_await readWordsFromBody(r, out);
  } else {
    failure = readWordsFromQuery(r.url.rawQuery, out);
  }
  out += failure;
  co_await w.write(out);
}

}  // namespace ombrix::cpprof
