#include "pkg/fileserver/serve_content.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pkg/fileserver/byte_range.hpp"
#include "pkg/fileserver/content_type.hpp"
#include "pkg/fileserver/multipart.hpp"
#include "pkg/fileserver/sniff.hpp"
#include "pkg/httpserver/file_io.hpp"
#include "pkg/httpserver/handler.hpp"
#include "pkg/httpserver/http_date.hpp"
#include "pkg/httpserver/status_text.hpp"
#include "pkg/httpserver/transport.hpp"

namespace ombrix::fileserver {
namespace {

using httpserver::ResponseWriter;

// Reads `want` bytes from the start of the file. A read error ends the reading; what was
// read so far still counts.
asio::awaitable<std::string> readFileStart(int fd, std::size_t want) {
  std::string start;
  start.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });  // the read fills it
  int64_t got = co_await httpserver::readFileAsync(fd, 0, start);
  start.resize(static_cast<std::size_t>(std::max<int64_t>(got, 0)));
  co_return start;
}

// The bytes of `range` when the start read from the file holds them all.
std::optional<std::string_view> heldBytes(std::string_view fileStart, ByteRange range) {
  if (range.length <= 0 || range.start + range.length > static_cast<std::int64_t>(fileStart.size()))
    return std::nullopt;
  return fileStart.substr(static_cast<std::size_t>(range.start),
                          static_cast<std::size_t>(range.length));
}

// Sends bytes of the file: from `fileStart` (the bytes read from its beginning) when they are
// there, else from the file. True when all of them went out.
asio::awaitable<bool> sendFileBytes(ResponseWriter& w, const Content& content,
                                    std::string_view fileStart, ByteRange range) {
  if (auto held = heldBytes(fileStart, range)) {
    auto written = co_await w.write(*held);
    co_return written.has_value();
  }
  auto sent = co_await w.sendFile(content.fd, range.start, range.length);
  co_return sent&&* sent == range.length;
}

// Copies the parts, each after its delimiter and headers. A failed copy ends the body
// early; the connection then closes because the body falls short of its length.
asio::awaitable<void> sendMultipart(ResponseWriter& w, const Content& content,
                                    std::string_view fileStart, const MultipartLayout& layout,
                                    const std::vector<ByteRange>& ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto written = co_await w.write(layout.partHeader(i, ranges[i]));
    if (!written) co_return;
    bool sent = co_await sendFileBytes(w, content, fileStart, ranges[i]);
    if (!sent) co_return;
  }
  co_await w.write(layout.closing());
}

// Writes the reply that failed conditions call for; false when the plan has content.
bool answerPreconditions(ResponseWriter& w, const FileReplyPlan& plan) {
  switch (plan.kind) {
    case FileReplyPlan::Kind::preconditionFailed:
      w.writeHeader(httpserver::status::kPreconditionFailed);
      return true;
    case FileReplyPlan::Kind::notModified:
      writeNotModified(w);
      return true;
    default:
      return false;
  }
}

// The fields every reply with content carries.
void setBodyFields(ResponseWriter& w, std::int64_t bodyLength) {
  w.header().set("Accept-Ranges", "bytes");
  char digits[20];  // the longest int64_t
  auto end = std::to_chars(digits, digits + sizeof digits, bodyLength).ptr;
  w.header().set("Content-Length", std::string_view(digits, end));
}

}  // namespace

// How much of the start of a file whose type its name does not tell is read: the sniffing
// window, or more when that one read can also carry the body (a small file whole, or parts
// that end early in the file).
std::size_t fileStartToRead(std::int64_t size, const FileReplyPlan& plan) {
  constexpr auto kWhole = httpserver::kSmallFileBody;
  if (size > 0 && size <= kWhole) return static_cast<std::size_t>(size);
  if (plan.kind == FileReplyPlan::Kind::whole) return kSniffLength;
  std::int64_t end = 0;
  if (plan.kind == FileReplyPlan::Kind::onePart) end = plan.body.start + plan.body.length;
  for (const ByteRange& r : plan.parts) end = std::max(end, r.start + r.length);
  if (end > kWhole) return kSniffLength;
  return std::max(kSniffLength, static_cast<std::size_t>(end));
}

void setLastModified(ResponseWriter& w, ModTime modTime) {
  if (!modTime.isKnown()) return;
  char date[29];
  httpserver::formatHttpDate(static_cast<std::time_t>(modTime.seconds), date);
  w.header().set("Last-Modified", std::string_view(date, sizeof date));
}

void writeNotModified(ResponseWriter& w) {
  httpserver::Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(httpserver::status::kNotModified);
}

// One pass over the request's fields picks the six that decide the reply. Stored names are
// canonical; the first field of a name counts, as a lookup by that name would find it.
ConditionalRequest conditionalRequest(const httpserver::Request& r) {
  ConditionalRequest c{.method = r.method};
  static constexpr std::pair<std::string_view, std::string_view ConditionalRequest::*> kFields[] = {
      {"If-Match", &ConditionalRequest::ifMatch},
      {"If-Unmodified-Since", &ConditionalRequest::ifUnmodifiedSince},
      {"If-None-Match", &ConditionalRequest::ifNoneMatch},
      {"If-Modified-Since", &ConditionalRequest::ifModifiedSince},
      {"If-Range", &ConditionalRequest::ifRange},
      {"Range", &ConditionalRequest::range}};
  // Most requests carry no field but Host, which the header does not keep.
  if (r.header.empty()) return c;
  unsigned seen = 0;
  for (const auto& field : r.header) {
    if (!field.name.starts_with("If-") && field.name != "Range") continue;
    for (unsigned i = 0; i < std::size(kFields); ++i) {
      if ((seen & (1u << i)) || field.name != kFields[i].first) continue;
      c.*kFields[i].second = field.value;
      seen |= 1u << i;
    }
  }
  return c;
}

FileReplyPlan planFor(const httpserver::Request& r, const Content& content) {
  return planFileReply(conditionalRequest(r),
                       {.name = content.name, .modTime = content.modTime, .size = content.size});
}

asio::awaitable<void> serveContent(ResponseWriter& w, httpserver::Request& r, Content content) {
  FileReplyPlan plan = planFor(r, content);
  return serveContentPlanned(w, content, std::move(plan));
}

asio::awaitable<void> serveContentPlanned(ResponseWriter& w, Content content, FileReplyPlan plan) {
  using PlanKind = FileReplyPlan::Kind;
  setLastModified(w, content.modTime);
  if (answerPreconditions(w, plan)) co_return;

  // A refused range is answered before anything is read: its reply has a type of its own.
  if (plan.kind == PlanKind::invalidRange) {
    co_await httpserver::replyError(w, "invalid range", httpserver::status::kRangeNotSatisfiable);
    co_return;
  }
  if (plan.kind == PlanKind::noOverlap) {
    w.header().set("Content-Range", "bytes */" + std::to_string(content.size));
    co_await httpserver::replyError(w, "invalid range: failed to overlap",
                                    httpserver::status::kRangeNotSatisfiable);
    co_return;
  }

  std::optional<std::string_view> contentType = plan.contentType;
  std::string fileStart;
  if (!contentType) {
    fileStart = co_await readFileStart(content.fd, fileStartToRead(content.size, plan));
    contentType = detectContentType(std::string_view(fileStart).substr(0, kSniffLength));
  }
  w.header().set("Content-Type", *contentType);

  std::int64_t bodyLength = plan.body.length;
  std::optional<MultipartLayout> multipart;
  if (plan.kind == PlanKind::onePart) {
    w.header().set("Content-Range", ContentRange(plan.body, content.size).text());
  } else if (plan.kind == PlanKind::multipart) {
    auto boundary = newBoundary();
    if (!boundary) {
      co_await httpserver::replyError(w, "500 Internal Server Error",
                                      httpserver::status::kInternalServerError);
      co_return;
    }
    multipart.emplace(std::move(*boundary), *contentType, content.size);
    bodyLength = multipart->bodyLength(plan.parts);
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + multipart->boundary());
  }
  setBodyFields(w, bodyLength);
  w.writeHeader(plan.status());
  if (w.isHead()) co_return;

  if (multipart) {
    co_await sendMultipart(w, content, fileStart, *multipart, plan.parts);
  } else if (auto held = heldBytes(fileStart, plan.body)) {
    // One part: the writer's own awaitable, without a frame around it.
    co_await w.write(*held);
  } else {
    co_await w.sendFile(content.fd, plan.body.start, plan.body.length);
  }
}

}  // namespace ombrix::fileserver
