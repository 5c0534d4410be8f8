#pragma once
// The runtime diagnostics routes under /debug/pprof/: the index of profiles, the named
// profiles (and their deltas), the command line, the processor profile, the execution trace
// and the symbol lookup.
#include "pkg/httpserver/handler.hpp"
#include "pkg/httpserver/serve_mux.hpp"

namespace ombrix::cpprof {

// Registers the five routes on the router, each behind the wrapper (the credential gate).
void Bind(httpserver::ServeMux& mux, const httpserver::Wrapper& wrap);

}  // namespace ombrix::cpprof
