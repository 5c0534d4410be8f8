#include "pkg/cpprof/diagnostics_reply.hpp"
#include "pkg/cpprof/handlers.hpp"
#include "pkg/cpprof/proc_maps.hpp"
#include "pkg/httpserver/response_writer.hpp"

namespace ombrix::cpprof {

// The kernel keeps the words NUL-terminated one after the other; joined by NUL is the same
// text without the last terminator.
asio::awaitable<void> CmdlineHandler::serve(httpserver::ResponseWriter& w, httpserver::Request&) {
  setNoSniff(w);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  auto words = readProcFile("/proc/self/cmdline");
  std::string body = words ? *words : std::string();
  if (!body.empty() && body.back() == '\0') body.pop_back();
  co_await w.write(body);
}

}  // namespace ombrix::cpprof
