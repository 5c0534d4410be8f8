#pragma once
// Conditional requests (RFC 9110 section 13), evaluated in the order of section 13.2.2.
// Every test gives none (not applicable), true or false.
#include <cstdint>
#include <string_view>

namespace ombrix::fileserver {

enum class Condition { none, isTrue, isFalse };

// A file's modification time. The Unix epoch itself counts as "no time" for the
// Last-Modified header and the date conditions.
struct ModTime {
  // An HTTP date has four digits for the year: 0000-01-01 00:00:00 to 9999-12-31 23:59:59.
  static constexpr std::int64_t kFirstHttpDate = -62167219200;
  static constexpr std::int64_t kLastHttpDate = 253402300799;

  std::int64_t seconds = 0;
  std::int64_t nanos = 0;

  bool isZero() const { return seconds == 0 && nanos == 0; }
  // A time no HTTP date can tell is one the server does not know how to say: no
  // Last-Modified header, and every date condition treats the file as having no time.
  bool fitsHttpDate() const { return seconds >= kFirstHttpDate && seconds <= kLastHttpDate; }
  // A time the Last-Modified header and the modified-since tests use.
  bool isKnown() const { return !isZero() && fitsHttpDate(); }
};

// The request fields the conditions read: the first value of each, empty when absent.
struct ConditionalRequest {
  std::string_view method = {};
  std::string_view ifMatch = {};
  std::string_view ifUnmodifiedSince = {};
  std::string_view ifNoneMatch = {};
  std::string_view ifModifiedSince = {};
  std::string_view ifRange = {};
  std::string_view range = {};

  // Whether any field a condition or the Range reads is there: most requests carry none,
  // and then every test would give none. (If-Range counts only beside a Range.)
  bool any() const {
    return !ifMatch.empty() || !ifUnmodifiedSince.empty() || !ifNoneMatch.empty() ||
           !ifModifiedSince.empty() || !range.empty();
  }
};

Condition checkIfMatch(std::string_view value);
Condition checkIfUnmodifiedSince(std::string_view value, ModTime modTime);
Condition checkIfNoneMatch(std::string_view value);
Condition checkIfModifiedSince(std::string_view method, std::string_view value, ModTime modTime);
Condition checkIfRange(std::string_view method, std::string_view value, ModTime modTime);

enum class PreconditionReply { none, notModified, preconditionFailed };

struct PreconditionResult {
  PreconditionReply reply = PreconditionReply::none;
  // The Range value to honour; empty when there is none or If-Range dropped it.
  std::string_view range;
};

PreconditionResult evaluatePreconditions(const ConditionalRequest& request, ModTime modTime);

}  // namespace ombrix::fileserver
