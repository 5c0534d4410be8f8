#pragma once
// The short road's replies with a file's content (pkg/httpserver/direct_reply.hpp): those of
// the plan that need nothing read before the head (no content, or one part whose type the
// name's extension tells) and whose body is small enough to leave with it. Every other reply
// is declined, for content delivery to give.
#include <sys/stat.h>

#include <string_view>

#include "pkg/httpserver/direct_reply.hpp"
#include "pkg/httpserver/request.hpp"

namespace ombrix::fileserver {

// `path`: the file's path as opened; `status`: what a stat of it read.
bool offerContent(const httpserver::Request& r, std::string_view path, const struct stat& status,
                  httpserver::DirectReply& reply);

}  // namespace ombrix::fileserver
