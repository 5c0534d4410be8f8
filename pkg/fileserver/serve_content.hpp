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

// `content` is taken by value: a caller may hand on the awaitable without keeping it.
asio::awaitable<void> serveContent(httpserver::ResponseWriter& w, httpserver::Request& r,
                                   Content content);

// The plan of the reply to `r` with the content.
FileReplyPlan planFor(const httpserver::Request& r, const Content& content);

// How far serving content gets without waiting. The usual reply (no content, or one part of
// a file whose type the name's extension tells) is answered at once (412, 304, HEAD) or left
// with only the bytes of the file to send; any other is left untouched for
// serveContentPlanned.
struct QuickStart {
  enum class Kind { notQuick, answered, sendBytes };
  Kind kind = Kind::notQuick;
  ByteRange bytes;  // sendBytes: the part of the file that follows the header
};
QuickStart startContentQuickly(httpserver::ResponseWriter& w, const FileReplyPlan& plan,
                               const Content& content);

// Plans the reply and starts it quickly where it can; `rest` is content delivery's coroutine
// (not yet started) when the quick start leaves the reply untouched. A plain function, so
// that the plan lives in that coroutine's frame and not in the caller's.
struct ContentStart {
  QuickStart quick;
  std::optional<asio::awaitable<void>> rest;
};
ContentStart startContent(httpserver::ResponseWriter& w, const httpserver::Request& r,
                          const Content& content);

// Any reply of the plan: the way that may read the file's start (to sniff its type) and
// send several parts.
asio::awaitable<void> serveContentPlanned(httpserver::ResponseWriter& w, Content content,
                                          FileReplyPlan plan);

// serveContent without the quick start: every request the long way.
asio::awaitable<void> serveContentInFull(httpserver::ResponseWriter& w, httpserver::Request& r,
                                         Content content);

// Sets Last-Modified unless the time is the zero time.
void setLastModified(httpserver::ResponseWriter& w, ModTime modTime);

// The 304 reply: drops the headers that describe a body and sends the status alone.
void writeNotModified(httpserver::ResponseWriter& w);

// The request's conditional fields (first values; empty when absent).
ConditionalRequest conditionalRequest(const httpserver::Request& r);

}  // namespace ombrix::fileserver
