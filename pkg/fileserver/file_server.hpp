#pragma once
// The file handler: maps request paths onto a share root and answers with a file, a
// directory listing, a redirect to the canonical path, or an error reply.
#include <string>

#include "pkg/httpserver/handler.hpp"

namespace ombrix::fileserver {

// The handler for the share root (absolute or relative; "" counts as ".").
httpserver::HandlerPtr FileServer(std::string root);

}  // namespace ombrix::fileserver
