/*
 * Sets the headers that the diagnostics routes share and sends their error replies; headers are
 * settled before the reply goes out.
 */
#include "pkg/cpprof/diagnostics_reply.hpp"

#include <string>

#include "pkg/httpserver/handler.hpp"
#include "pkg/httpserver/response_writer.hpp"

namespace ombrix::cpprof {

asio::awaitable<void> replyDiagnosticsError(httpserver::ResponseWriter& w, std::string message,
                                            int code) {
  w.header().set(kDiagnosticsMarkerHeader, "1");
  // After setAttachment this header would make a browser save the error text as a file.
  w.header().del("Content-Disposition");
  co_await httpserver::replyError(w, message, code);
}

void setNoSniff(httpserver::ResponseWriter& w) {
  w.header().set("X-Content-Type-Options", "nosniff");
}

void setAttachment(httpserver::ResponseWriter& w, std::string_view filename) {
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
}

}  // namespace ombrix::cpprof
