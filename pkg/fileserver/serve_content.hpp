#pragma once
// Content delivery: answers a request with the bytes of one open file, honouring the
// conditional headers, byte ranges (single or multipart/byteranges) and HEAD.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/fileserver/byte_range.hpp"
#include "pkg/fileserver/file_reply_plan.hpp"
#include "pkg/fileserver/preconditions.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"

namespace ombrix::fileserver {

// The file as content delivery sees it. The caller keeps fd open until serveContent ends.
struct Content {
  std::string_view name;  // last path element; only its extension is used
  ModTime modTime;
  std::int64_t size = 0;
  int fd = -1;
};

// Plans the reply and gives it. `content` is taken by value: a caller may hand on the
// awaitable without keeping it.
asio::awaitable<void> serveContent(httpserver::ResponseWriter& w, httpserver::Request& r,
                                   Content content);

// The plan of the reply to `r` with the content.
FileReplyPlan planFor(const httpserver::Request& r, const Content& content);

// Any reply of the plan: the way that may read the file's start (to sniff its type) and
// send several parts.
asio::awaitable<void> serveContentPlanned(httpserver::ResponseWriter& w, Content content,
                                          FileReplyPlan plan);

// How much of the start of a file whose type its name does not tell is read: the sniffing
// window, or more when that one read can also carry the body (a small file whole, or parts
// that end early in the file).
std::size_t fileStartToRead(std::int64_t size, const FileReplyPlan& plan);

// Sets Last-Modified unless the time is the zero time.
void setLastModified(httpserver::ResponseWriter& w, ModTime modTime);

// The 304 reply: drops the headers that describe a body and sends the status alone.
void writeNotModified(httpserver::ResponseWriter& w);

// The request's conditional fields (first values; empty when absent).
ConditionalRequest conditionalRequest(const httpserver::Request& r);

}  // namespace ombrix::fileserver
