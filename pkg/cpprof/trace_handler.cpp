#include <algorithm>
#include <cmath>

#include "pkg/cpprof/diagnostics_reply.hpp"
#include "pkg/cpprof/durations.hpp"
#include "pkg/cpprof/handlers.hpp"
#include "pkg/cpprof/parse_number.hpp"
#include "pkg/cpprof/request_params.hpp"
#include "pkg/cpprof/tracer.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"

namespace ombrix::cpprof {
namespace {

constexpr double kDefaultTraceSeconds = 1;
// How often recorded events are sent on while the trace runs.
constexpr std::chrono::milliseconds kStreamInterval{100};
constexpr int kInternalError = 500;
// The parameters the route reads.
constexpr std::string_view kParams[] = {"seconds"};

// NaN is neither positive nor a duration: it takes the default like any other bad value.
double traceSeconds(const std::string& text) {
  const auto v = parseFloat(text);
  if (!v || std::isnan(*v) || *v <= 0) return kDefaultTraceSeconds;
  return *v;
}

// Sends trace text on at once; false when the peer no longer takes it.
asio::awaitable<bool> send(httpserver::ResponseWriter& w, std::string text) {
  if (text.empty()) co_return true;
  auto written = co_await w.write(text);
  if (!written) co_return false;
  auto flushed = co_await w.flush();
  co_return flushed.has_value();
}

}  // namespace

asio::awaitable<void> TraceHandler::serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  setNoSniff(w);
  const auto params = co_await RequestParams::read(r, kParams);
  const auto total = fractionalSecondsToNanos(traceSeconds(params.get("seconds")));
  setAttachment(w, "trace");
  auto session = TraceSession::start();
  if (!session) {
    std::string message = "Could not enable tracing: " + session.error().text;
    co_await replyDiagnosticsError(w, std::move(message), kInternalError);
    co_return;
  }
  std::string opening = (*session)->takeOutput();
  bool peerThere = co_await send(w, std::move(opening));
  auto remaining = total;
  while (peerThere && remaining.count() > 0) {
    const auto slice = std::min<std::chrono::nanoseconds>(remaining, kStreamInterval);
    const bool slept = co_await r.sleepUnlessCancelled(slice);
    if (!slept) break;
    remaining -= slice;
    std::string output = (*session)->takeOutput();
    peerThere = co_await send(w, std::move(output));
  }
  const auto rest = (*session)->finish();
  session->reset();
  if (peerThere) co_await w.write(rest);
}

}  // namespace ombrix::cpprof
