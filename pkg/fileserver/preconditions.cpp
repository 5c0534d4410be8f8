/*
 * Decides from a request's conditional fields and a file's modification time which reply is due
 * and whether the Range still counts. evaluatePreconditions runs the checks in a fixed order, and
 * a date field is consulted only if the tag field it pairs with gave none. No tag of the file is
 * passed in, so a tag list can match only through "*".
 */
#include "pkg/fileserver/preconditions.hpp"

#include <optional>

#include "pkg/fileserver/entity_tag.hpp"
#include "pkg/fileserver/http_date_parse.hpp"

namespace ombrix::fileserver {
namespace {

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// "Not modified since the date": the time, truncated to whole seconds, is at or before it.
Condition notAfter(std::string_view value, ModTime modTime, Condition whenNotAfter,
                   Condition whenAfter) {
  if (value.empty() || !modTime.isKnown()) return Condition::none;
  std::optional<std::int64_t> date = parseHttpDate(value);
  if (!date) return Condition::none;
  // The two callers pass opposite outcomes, so one comparison serves both: a file time equal to
  // the date is true for If-Unmodified-Since and false for If-Modified-Since.
  return modTime.seconds <= *date ? whenNotAfter : whenAfter;
}

}  // namespace

Condition checkIfMatch(std::string_view value) {
  if (value.empty()) return Condition::none;
  return listScanFindsStar(value) ? Condition::isTrue : Condition::isFalse;
}

Condition checkIfUnmodifiedSince(std::string_view value, ModTime modTime) {
  return notAfter(value, modTime, Condition::isTrue, Condition::isFalse);
}

Condition checkIfNoneMatch(std::string_view value) {
  if (value.empty()) return Condition::none;
  // The reverse of checkIfMatch: "*" matches the file, and a match is what this field forbids.
  return listScanFindsStar(value) ? Condition::isFalse : Condition::isTrue;
}

Condition checkIfModifiedSince(std::string_view method, std::string_view value, ModTime modTime) {
  if (value.empty() || !isGetOrHead(method)) return Condition::none;
  return notAfter(value, modTime, Condition::isFalse, Condition::isTrue);
}

Condition checkIfRange(std::string_view method, std::string_view value, ModTime modTime) {
  if (value.empty() || !isGetOrHead(method)) return Condition::none;
  // A tag never matches: replies carry no ETag.
  if (scanEntityTag(value)) return Condition::isFalse;
  if (!modTime.fitsHttpDate()) return Condition::isFalse;  // as a file without a time
  std::optional<std::int64_t> date = parseHttpDate(value);
  // The date must be equal, not just at or after the file's time. An unreadable date gives false
  // too, so the Range is dropped instead of being honoured on a doubtful match.
  return date && *date == modTime.seconds ? Condition::isTrue : Condition::isFalse;
}

PreconditionResult evaluatePreconditions(const ConditionalRequest& request, ModTime modTime) {
  Condition match = checkIfMatch(request.ifMatch);
  if (match == Condition::none) match = checkIfUnmodifiedSince(request.ifUnmodifiedSince, modTime);
  if (match == Condition::isFalse) return {PreconditionReply::preconditionFailed, {}};

  switch (checkIfNoneMatch(request.ifNoneMatch)) {
    case Condition::isFalse:
      return {isGetOrHead(request.method) ? PreconditionReply::notModified
                                          : PreconditionReply::preconditionFailed,
              {}};
    case Condition::none:
      // Reached only without an If-None-Match; one that came out true skips the date test, even if
      // the date alone would give "not modified".
      if (checkIfModifiedSince(request.method, request.ifModifiedSince, modTime) ==
          Condition::isFalse) {
        return {PreconditionReply::notModified, {}};
      }
      break;
    case Condition::isTrue:
      break;
  }

  std::string_view range = request.range;
  // Only isFalse drops the Range. With none, as for a missing If-Range or a POST, it is kept.
  if (!range.empty() &&
      checkIfRange(request.method, request.ifRange, modTime) == Condition::isFalse) {
    range = {};
  }
  return {PreconditionReply::none, range};
}

}  // namespace ombrix::fileserver
