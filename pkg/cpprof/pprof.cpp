/*
 * Wraps each handler before registering it, so the router holds no bare one; names without a route
 * here, such as heap, fall to the index handler's trailing-slash path.
 */
#include "pkg/cpprof/pprof.hpp"

#include <memory>

#include "pkg/cpprof/handlers.hpp"

namespace ombrix::cpprof {

void Bind(httpserver::ServeMux& mux, const httpserver::Wrapper& wrap) {
  mux.handle("/debug/pprof/", wrap(std::make_shared<IndexHandler>()));
  mux.handle("/debug/pprof/cmdline", wrap(std::make_shared<CmdlineHandler>()));
  mux.handle("/debug/pprof/profile", wrap(std::make_shared<CpuProfileHandler>()));
  mux.handle("/debug/pprof/symbol", wrap(std::make_shared<SymbolHandler>()));
  mux.handle("/debug/pprof/trace", wrap(std::make_shared<TraceHandler>()));
}

}  // namespace ombrix::cpprof
