// The index page and the named profiles below it, with their delta form.
#include <chrono>

#include "pkg/cpprof/diagnostics_reply.hpp"
#include "pkg/cpprof/durations.hpp"
#include "pkg/cpprof/gzip.hpp"
#include "pkg/cpprof/handlers.hpp"
#include "pkg/cpprof/heap_sampler.hpp"
#include "pkg/cpprof/index_page.hpp"
#include "pkg/cpprof/named_profiles.hpp"
#include "pkg/cpprof/parse_number.hpp"
#include "pkg/cpprof/profile_codec.hpp"
#include "pkg/cpprof/profile_merge.hpp"
#include "pkg/cpprof/request_params.hpp"
#include "pkg/httpserver/error_log.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"

namespace ombrix::cpprof {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kPrefix = "/debug/pprof/";
// A snapshot read back is never larger than this; more means something went wrong.
constexpr std::size_t kMaxSnapshotBytes = 1024 * 1024 * 1024;

constexpr int kBadRequest = 400, kNotFound = 404, kInternalError = 500;
// The parameters the route reads.
constexpr std::string_view kParams[] = {"seconds", "debug", "gc"};

// An integer parameter as profiling clients send it: anything that is not one reads as 0.
std::int64_t intParam(const RequestParams& params, std::string_view name) {
  // An empty value also fails to parse, so it gives 0 as well.
  return parseInt64(params.get(name)).value_or(0);
}

// Wall-clock time since the Unix epoch, not a steady clock: it stamps a profile and does not
// measure the wait.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the profile in format 0 and reads it back, as the delta needs it.
Result<Profile> takeSnapshot(const NamedProfile& named) {
  auto bytes = writeNamedProfile(named, 0);
  if (!bytes) return std::unexpected(bytes.error());
  // Read once the profile has been written, so the stamp marks the end of the collection and
  // excludes the decompression and decoding below.
  const auto taken = nowNanos();
  auto raw = gzipDecompress(*bytes, kMaxSnapshotBytes);
  if (!raw) return std::unexpected(raw.error());
  auto profile = decodeProfile(*raw);
  if (!profile) return profile;
  profile->timeNanos = taken;
  return profile;
}

// Takes one snapshot on each side of the wait and replies with their difference. The parameters
// are checked before the first snapshot, so a bad request costs no collection. The attachment
// header is set only once the compressed delta is ready, which keeps it off the error replies.
asio::awaitable<void> serveDelta(ResponseWriter& w, Request& r, const NamedProfile& named,
                                 const RequestParams& params) {
  // Parsed directly and not through intParam, so that text which is no number is refused in the
  // same way as 0 or a negative value.
  const auto seconds = parseInt64(params.get("seconds"));
  if (!seconds || *seconds <= 0) {
    co_await replyDiagnosticsError(w, "invalid value for \"seconds\" - must be a positive integer",
                                   kBadRequest);
    co_return;
  }
  // A delta exists only in format 0. A debug value that is not a number reads as 0 and passes.
  if (intParam(params, "debug") != 0) {
    co_await replyDiagnosticsError(w, "seconds and debug params are incompatible", kBadRequest);
    co_return;
  }
  auto before = takeSnapshot(named);
  if (!before) {
    co_await replyDiagnosticsError(w, "failed to collect profile", kInternalError);
    co_return;
  }
  // A false result means that the request was cancelled during the wait; the second snapshot is
  // then not taken.
  const bool waited = co_await r.sleepUnlessCancelled(secondsToNanos(*seconds));
  if (!waited) {
    co_await replyDiagnosticsError(w, "context canceled", kInternalError);
    co_return;
  }
  auto after = takeSnapshot(named);
  if (!after) {
    co_await replyDiagnosticsError(w, "failed to collect profile", kInternalError);
    co_return;
  }
  auto delta = deltaProfile(*before, *after);
  if (!delta) {
    co_await replyDiagnosticsError(w, "failed to compute delta", kInternalError);
    co_return;
  }
  auto bytes = writeCompressed(*delta);
  if (!bytes) {
    co_await replyDiagnosticsError(w, "failed to compute delta", kInternalError);
    co_return;
  }
  // For the heap profile the name is "heap-delta".
  setAttachment(w, std::string(named.name) + "-delta");
  co_await w.write(*bytes);
}

asio::awaitable<void> serveNamedProfile(ResponseWriter& w, Request& r, std::string_view name) {
  setNoSniff(w);
  const NamedProfile* named = findNamedProfile(name);
  if (named == nullptr) {
    co_await replyDiagnosticsError(w, "Unknown profile", kNotFound);
    co_return;
  }
  const auto params = co_await RequestParams::read(r, kParams);
  if (!params.get("seconds").empty()) {
    co_await serveDelta(w, r, *named, params);
    co_return;
  }
  if (name == "heap" && intParam(params, "gc") > 0) releaseFreeMemory();
  const auto debug = intParam(params, "debug");
  if (debug != 0) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
  } else {
    setAttachment(w, name);
  }
  // Any other non-zero value selects one of the two text forms.
  const int format = debug == 0 ? 0 : (debug >= 2 ? 2 : 1);
  auto bytes = writeNamedProfile(*named, format);
  if (bytes) co_await w.write(*bytes);  // write failures end the reply; nothing to report
}

asio::awaitable<void> serveIndexPage(ResponseWriter& w) {
  setNoSniff(w);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  const auto page = renderIndexPage(indexEntries());
  // The page is a local of this coroutine, so its bytes outlive the awaited write.
  auto written = co_await w.write(page);
  if (!written) httpserver::logLine(written.error().text);
}

}  // namespace

// Routes by what follows the prefix: "/debug/pprof/heap" serves the profile "heap", and
// "/debug/pprof/" alone serves the index. A path without the prefix is looked up whole as a
// profile name. The view refers to the request's own path, so that string must not change while
// the reply is being written.
asio::awaitable<void> IndexHandler::serve(ResponseWriter& w, Request& r) {
  std::string_view path = r.url.path;
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  if (!path.empty()) {
    co_await serveNamedProfile(w, r, path);
    co_return;
  }
  co_await serveIndexPage(w);
}

}  // namespace ombrix::cpprof
