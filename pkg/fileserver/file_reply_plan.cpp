#include "pkg/fileserver/file_reply_plan.hpp"

#include "pkg/fileserver/content_type.hpp"
#include "pkg/httpserver/status_text.hpp"

namespace ombrix::fileserver {

int FileReplyPlan::status() const {
  namespace status = httpserver::status;
  switch (kind) {
    case Kind::preconditionFailed:
      return status::kPreconditionFailed;
    case Kind::notModified:
      return status::kNotModified;
    case Kind::invalidRange:
    case Kind::noOverlap:
      return status::kRangeNotSatisfiable;
    case Kind::whole:
      return status::kOk;
    case Kind::onePart:
    case Kind::multipart:
      break;
  }
  return status::kPartialContent;
}

FileReplyPlan planFileReply(const ConditionalRequest& request, const FileFacts& file) {
  using Kind = FileReplyPlan::Kind;
  FileReplyPlan plan;
  PreconditionResult preconditions = evaluatePreconditions(request, file.modTime);
  switch (preconditions.reply) {
    case PreconditionReply::preconditionFailed:
      plan.kind = Kind::preconditionFailed;
      return plan;
    case PreconditionReply::notModified:
      plan.kind = Kind::notModified;
      return plan;
    case PreconditionReply::none:
      break;
  }
  plan.body = {0, file.size};
  if (!preconditions.range.empty()) {
    auto ranges = parseRange(preconditions.range, file.size);
    if (!ranges && ranges.error() == RangeError::syntax) {
      plan.kind = Kind::invalidRange;
      return plan;
    }
    // Clients that ask for a range on every request still get an empty file whole.
    if (!ranges && file.size != 0) {
      plan.kind = Kind::noOverlap;
      return plan;
    }
    // Ranges that together ask for more than the file has get the whole file.
    if (ranges && !rangesExceedSize(*ranges, file.size)) {
      if (ranges->size() == 1) {
        plan.kind = Kind::onePart;
        plan.body = ranges->front();
      } else if (ranges->size() > 1) {
        plan.kind = Kind::multipart;
        plan.parts = std::move(*ranges);
      }
    }
  }
  plan.contentType = typeByExtension(extensionOf(file.name));
  return plan;
}

}  // namespace ombrix::fileserver
