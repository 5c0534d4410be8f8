#pragma once
// The execution tracer: one trace at a time in the process. While a session lives, the
// server's events are recorded as JSON trace events, which the session hands out as they
// accumulate.
#include <memory>
#include <string>

#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {

inline constexpr char kTracerBusy[] = "tracing is already enabled";

class TraceSession {
 public:
  // Starts tracing, or fails with kTracerBusy while another session exists.
  static Result<std::unique_ptr<TraceSession>> start();
  ~TraceSession();
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  // Trace text produced since the last call (the first call includes the opening "[").
  std::string takeOutput();
  // Stops tracing; returns the rest of the trace, which closes the event array.
  std::string finish();

 private:
  TraceSession() = default;
  bool finished_ = false;
};

}  // namespace ombrix::cpprof
