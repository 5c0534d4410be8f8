#pragma once
// Reply helpers shared by the diagnostics routes.
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace ombrix::httpserver {
class ResponseWriter;
}

namespace ombrix::cpprof {

// Marks error replies as coming from the diagnostics routes.
inline constexpr char kDiagnosticsMarkerHeader[] = "X-Ombrix-Pprof";

// The diagnostics error reply: the plain error reply plus the marker header, without any
// Content-Disposition set before the failure was known. Coroutine parameters are taken by
// value: a caller's temporary must not be referenced across the suspension.
asio::awaitable<void> replyDiagnosticsError(httpserver::ResponseWriter& w, std::string message,
                                            int code);

void setNoSniff(httpserver::ResponseWriter& w);
// application/octet-stream with an attachment file name.
void setAttachment(httpserver::ResponseWriter& w, std::string_view filename);

}  // namespace ombrix::cpprof
