#include "pkg/fileserver/file_reply_plan.hpp"

#include "pkg/fileserver/content_type.hpp"
#include "pkg/httpserver/status_text.hpp"

namespace ombrix::fileserver {
namespace {

// The most ranges whose room a thread keeps between requests.
constexpr std::size_t kKeptRanges = 64;

// The plan's kind and body for the Range to honour (and the parts of a multipart reply).
void planRanges(std::string_view range, std::int64_t size, FileReplyPlan& plan) {
  using Kind = FileReplyPlan::Kind;
  // The thread's vector keeps its room for the next request: one range costs no allocation.
  thread_local std::vector<ByteRange> ranges;
  auto parsed = parseRangeInto(range, size, ranges);
  if (!parsed && parsed.error() == RangeError::syntax) {
    plan.kind = Kind::invalidRange;
  } else if (!parsed && size != 0) {
    // Clients that ask for a range on every request still get an empty file whole.
    plan.kind = Kind::noOverlap;
  } else if (parsed && !rangesExceedSize(ranges, size)) {
    // Ranges that together ask for more than the file has get the whole file.
    if (ranges.size() == 1) {
      plan.kind = Kind::onePart;
      plan.body = ranges.front();
    } else if (ranges.size() > 1) {
      plan.kind = Kind::multipart;
      plan.parts = ranges;
    }
  }
  if (ranges.capacity() > kKeptRanges) std::vector<ByteRange>().swap(ranges);
}

}  // namespace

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
  std::string_view range;
  // The usual request has no condition and no Range: the whole file, by its extension's type.
  if (request.any()) {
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
    range = preconditions.range;
  }
  plan.body = {0, file.size};
  if (!range.empty()) {
    planRanges(range, file.size, plan);
    if (plan.kind == Kind::invalidRange || plan.kind == Kind::noOverlap) return plan;
  }
  plan.contentType = typeByExtension(extensionOf(file.name));
  return plan;
}

}  // namespace ombrix::fileserver
