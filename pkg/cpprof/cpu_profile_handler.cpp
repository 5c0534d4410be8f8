#include <algorithm>

#include "pkg/cpprof/cpu_profiler.hpp"
#include "pkg/cpprof/diagnostics_reply.hpp"
#include "pkg/cpprof/durations.hpp"
#include "pkg/cpprof/handlers.hpp"
#include "pkg/cpprof/named_profiles.hpp"
#include "pkg/cpprof/parse_number.hpp"
#include "pkg/cpprof/request_params.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"

namespace ombrix::cpprof {
namespace {

constexpr std::int64_t kDefaultProfileSeconds = 30;
// The signal handler's ring holds some ten seconds of samples at two busy cores; draining
// twice a second leaves a wide margin.
constexpr std::chrono::milliseconds kDrainInterval{500};
constexpr int kInternalError = 500;
// The parameters the route reads.
constexpr std::string_view kParams[] = {"seconds"};

}  // namespace

asio::awaitable<void> CpuProfileHandler::serve(httpserver::ResponseWriter& w,
                                               httpserver::Request& r) {
  setNoSniff(w);
  const auto params = co_await RequestParams::read(r, kParams);
  auto seconds = parseInt64(params.get("seconds")).value_or(0);
  if (seconds <= 0) seconds = kDefaultProfileSeconds;
  setAttachment(w, "profile");
  auto session = startCpuProfile();
  if (!session) {
    std::string message = "Could not enable CPU profiling: " + session.error().text;
    co_await replyDiagnosticsError(w, std::move(message), kInternalError);
    co_return;
  }
  // A peer that goes away ends the profile at once; it is still built, and the write fails.
  for (auto remaining = secondsToNanos(seconds); remaining.count() > 0;) {
    const auto slice = std::min<std::chrono::nanoseconds>(remaining, kDrainInterval);
    const bool slept = co_await r.sleepUnlessCancelled(slice);
    (*session)->drain();
    if (!slept) break;
    remaining -= slice;
  }
  const Profile profile = (*session)->finish();
  session->reset();  // the profiler is free for the next request before the write
  auto bytes = writeCompressed(profile);
  if (bytes) co_await w.write(*bytes);
}

}  // namespace ombrix::cpprof
