#include "pkg/fileserver/direct_content.hpp"

#include "pkg/fileserver/byte_range.hpp"
#include "pkg/fileserver/file_reply_plan.hpp"
#include "pkg/fileserver/open_target.hpp"
#include "pkg/fileserver/serve_content.hpp"
#include "pkg/fileserver/sniff.hpp"
#include "pkg/httpserver/http_date.hpp"
#include "pkg/httpserver/transport.hpp"

namespace ombrix::fileserver {
namespace {

using httpserver::DirectReply;

// The range is written straight into the reply's room.
bool setContentRange(DirectReply& reply, const ByteRange& range, std::int64_t size) {
  std::span<char> room = reply.scratch(ContentRange::kMaxSize);
  if (room.size() != ContentRange::kMaxSize) return false;
  char* end = ContentRange::write(room.data(), range, size);
  return reply.set("Content-Range", {room.data(), static_cast<std::size_t>(end - room.data())});
}

// The date is written straight into the reply's room.
bool setLastModified(DirectReply& reply, ModTime modTime) {
  if (!modTime.isKnown()) return true;
  std::span<char> date = reply.scratch(httpserver::kHttpDateSize);
  if (date.size() != httpserver::kHttpDateSize) return false;
  httpserver::formatHttpDate(static_cast<std::time_t>(modTime.seconds), date.data());
  return reply.set("Last-Modified", {date.data(), date.size()});
}

// The fields of a reply with content, as content delivery sets them (here in the order a
// reply writes them); a type to sniff is filled in once the file's first bytes are read.
bool setContentFields(DirectReply& reply, const FileReplyPlan& plan, std::int64_t size) {
  bool set = reply.set("Accept-Ranges", "bytes") && reply.setContentLength(plan.body.length);
  if (plan.kind == FileReplyPlan::Kind::onePart)
    set = set && setContentRange(reply, plan.body, size);
  return set && reply.set("Content-Type", plan.contentType.value_or(DirectReply::typeToSniff()));
}

// Whether the short road gives this plan's reply: no content, or one part that leaves with
// the head. A large body goes out with sendfile; so does one that the read of a file's
// start to sniff its type does not hold (`sniffRead` bytes).
bool direct(const FileReplyPlan& plan, bool isHead, std::int64_t sniffRead) {
  switch (plan.kind) {
    case FileReplyPlan::Kind::preconditionFailed:
    case FileReplyPlan::Kind::notModified:
      return true;
    case FileReplyPlan::Kind::whole:
    case FileReplyPlan::Kind::onePart:
      if (plan.contentType) return isHead || plan.body.length <= httpserver::kSmallFileBody;
      return isHead || plan.body.start + plan.body.length <= sniffRead;
    default:
      return false;
  }
}

}  // namespace

bool offerContent(const httpserver::Request& r, std::string_view path, const struct stat& status,
                  DirectReply& reply) {
  const ModTime modTime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
  const FileReplyPlan plan = planFileReply(
      conditionalRequest(r), {.name = path, .modTime = modTime, .size = status.st_size});
  const bool isHead = r.method == std::string_view("HEAD");
  const bool sniffed = plan.hasContent() && !plan.contentType;
  const auto sniffRead =
      sniffed ? static_cast<std::int64_t>(fileStartToRead(status.st_size, plan)) : 0;
  if (!direct(plan, isHead, sniffRead)) return false;
  if (plan.hasContent() && !setContentFields(reply, plan, status.st_size)) return false;
  if (!setLastModified(reply, modTime)) return false;
  if (plan.kind == FileReplyPlan::Kind::notModified) {
    // As for every 304: no field that describes a body, and no date beside an entity tag.
    reply.del("Content-Type");
    reply.del("Content-Length");
    reply.del("Content-Encoding");
    if (reply.has("Etag")) reply.del("Last-Modified");
  }
  if (sniffed) reply.sniffType(&detectContentType, kSniffLength, sniffRead);
  reply.setStatus(plan.status());
  const httpserver::DirectFileFacts facts{.size = status.st_size,
                                          .modSeconds = status.st_mtim.tv_sec,
                                          .modNanos = status.st_mtim.tv_nsec};
  return reply.setFile(path, openFlags(), facts, plan.body.start,
                       plan.hasContent() ? plan.body.length : 0);
}

}  // namespace ombrix::fileserver
