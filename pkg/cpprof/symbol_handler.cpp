#include <cstdio>
#include <vector>

#include "pkg/cpprof/diagnostics_reply.hpp"
#include "pkg/cpprof/handlers.hpp"
#include "pkg/cpprof/symbol_lookup.hpp"
#include "pkg/cpprof/symbolizer.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"

namespace ombrix::cpprof {

bool namesFunction(std::uint64_t address) {
  return Symbolizer::global().covers(address);
}

void appendSymbolLine(std::string& out, std::uint64_t address) {
  const auto symbol = Symbolizer::global().lookup(address);
  if (!symbol) return;
  char hex[24];
  const int n = std::snprintf(hex, sizeof hex, "%#llx ", static_cast<unsigned long long>(address));
  out.append(hex, static_cast<std::size_t>(n)).append(symbol->name).push_back('\n');
}

std::string symbolLine(std::string_view word) {
  const auto address = parseUintAnyBase(word);
  std::string line;
  if (address && *address != 0) appendSymbolLine(line, *address);
  return line;
}

namespace {

// Output is handed to the writer in pieces of about this size, and the thread serves its
// other connections between them: a reply can be hundreds of times larger than its request.
constexpr std::size_t kOutputPiece = 64 * 1024;

using AddressReader = SymbolAddressReader<bool (*)(std::uint64_t)>;

std::string readFailure(std::string_view why) {
  return "reading request: " + std::string(why) + "\n";
}

// The body of a POST, read in buffer-sized pieces; returns the failure line, if any. The
// whole input is read before any output: a reply whose header went out while the body was
// still coming would have the server give up the rest of that body.
asio::awaitable<std::string> readBodyAddresses(httpserver::Request& r, AddressReader& reader) {
  char buf[kSymbolReadBuffer];
  std::size_t sinceYield = 0;
  for (;;) {
    auto n = co_await r.readBody(buf);
    if (!n) co_return readFailure(n.error().text);
    if (*n == 0) break;
    if (!reader.feed(std::string_view(buf, *n))) co_return readFailure(kWordTooLong);
    sinceYield += *n;
    if (sinceYield >= kOutputPiece) {
      sinceYield = 0;
      co_await httpserver::yieldToOtherConnections();
    }
  }
  reader.finish();
  co_return std::string();
}

std::string readQueryAddresses(std::string_view query, AddressReader& reader) {
  if (!reader.feed(query)) return readFailure(kWordTooLong);
  reader.finish();
  return {};
}

// The lines of the addresses, then the failure line; false once the peer takes no more.
asio::awaitable<bool> writeLines(httpserver::ResponseWriter& w,
                                 const std::vector<std::uint64_t>& addresses, std::string failure) {
  std::string piece;
  for (std::uint64_t address : addresses) {
    appendSymbolLine(piece, address);
    if (piece.size() < kOutputPiece) continue;
    auto written = co_await w.write(piece);
    if (!written) co_return false;
    piece.clear();
    co_await httpserver::yieldToOtherConnections();
  }
  piece += failure;
  auto written = co_await w.write(piece);
  co_return written.has_value();
}

}  // namespace

asio::awaitable<void> SymbolHandler::serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  setNoSniff(w);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // The output goes to the writer as it is produced; a short one still leaves in one write,
  // with its length, since the writer holds back the first 2,048 bytes.
  AddressReader reader(&namesFunction);
  std::string failure;
  if (r.method == "POST") {
    failure = co_await readBodyAddresses(r, reader);
  } else {
    failure = readQueryAddresses(r.url.rawQuery, reader);
  }
  auto opened = co_await w.write("num_symbols: 1\n");
  if (!opened) co_return;
  co_await writeLines(w, reader.addresses(), std::move(failure));
}

}  // namespace ombrix::cpprof
