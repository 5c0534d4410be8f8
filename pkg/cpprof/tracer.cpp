#include "pkg/cpprof/tracer.hpp"

#include <unistd.h>

#include <atomic>

#include "pkg/cpprof/trace_recorder.hpp"

namespace ombrix::cpprof {
namespace {

std::atomic<bool> sessionExists{false};

// Lives for the whole process: the server may still be inside one of its calls for a moment
// after it has been uninstalled, and such late calls find it not recording.
TraceRecorder& recorder() {
  static TraceRecorder* r = new TraceRecorder;
  return *r;
}

}  // namespace

Result<std::unique_ptr<TraceSession>> TraceSession::start() {
  bool expected = false;
  if (!sessionExists.compare_exchange_strong(expected, true)) {
    return std::unexpected(Error{kTracerBusy});
  }
  recorder().begin(TraceRecorder::Clock::now(), getpid());
  recorder().recordTaskCount(httpserver::liveTasks().size(), TraceRecorder::Clock::now());
  httpserver::setServerObserver(&recorder());
  return std::unique_ptr<TraceSession>(new TraceSession);
}

TraceSession::~TraceSession() {
  if (!finished_) finish();
  sessionExists.store(false);
}

std::string TraceSession::takeOutput() {
  recorder().recordTaskCount(httpserver::liveTasks().size(), TraceRecorder::Clock::now());
  return recorder().takeOutput();
}

std::string TraceSession::finish() {
  finished_ = true;
  httpserver::setServerObserver(nullptr);
  auto rest = recorder().takeOutput();
  return rest + recorder().end(TraceRecorder::Clock::now());
}

}  // namespace ombrix::cpprof
