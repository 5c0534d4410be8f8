#pragma once
// The five diagnostics routes. None of them keeps state between requests; the processor
// profiler and the tracer they drive are process-wide.
#include "pkg/httpserver/handler.hpp"

namespace ombrix::cpprof {

// "/debug/pprof/": the index page, and the named profiles below it.
class IndexHandler final : public httpserver::Handler {
 public:
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override;
};

class CmdlineHandler final : public httpserver::Handler {
 public:
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override;
};

class CpuProfileHandler final : public httpserver::Handler {
 public:
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override;
};

class SymbolHandler final : public httpserver::Handler {
 public:
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override;
};

class TraceHandler final : public httpserver::Handler {
 public:
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override;
};

}  // namespace ombrix::cpprof
