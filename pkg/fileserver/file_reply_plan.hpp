#pragma once
// What a reply with a file's content is, decided in one place from the request's conditional
// fields and the file's name, time and size: the order of the decisions is the order of the
// reply's checks.
//
//   preconditions ── 412 / 304 ─────────────────────────────────▶ no body
//        │ none (or If-Range dropped the Range)
//   Range ── not of the form ─────────────────────────────────▶ 416 "invalid range"
//        │ beyond the end (of a file that is not empty) ────────▶ 416 with "bytes */SIZE"
//        │ none, or more bytes than the file has ──────────────▶ 200, the whole file
//        │ one ────────────────────────────────────────────────▶ 206, Content-Range
//        │ several ────────────────────────────────────────────▶ 206, multipart/byteranges
//
// Both ways of serving a file follow the plan: the plain one for the usual reply, and the
// coroutine of content delivery for the replies that must read before they know their type
// (sniffing) or that send several parts.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/fileserver/byte_range.hpp"
#include "pkg/fileserver/preconditions.hpp"

namespace ombrix::fileserver {

struct FileFacts {
  std::string_view name;  // or a path that ends with it: only its extension is used
  ModTime modTime;
  std::int64_t size = 0;
};

struct FileReplyPlan {
  enum class Kind {
    preconditionFailed,  // 412
    notModified,         // 304
    invalidRange,        // 416, the Range is not of the accepted form
    noOverlap,           // 416, no range starts inside the file
    whole,               // 200, the whole file
    onePart,             // 206, one range of the file
    multipart,           // 206, several ranges
  };
  Kind kind = Kind::whole;
  // The type the name's extension gives; none when the content must be sniffed. Table rows
  // live as long as the process.
  std::optional<std::string_view> contentType;
  // whole and onePart: the bytes the body carries.
  ByteRange body;
  // multipart: the parts, as the Range field lists them.
  std::vector<ByteRange> parts;

  int status() const;
  // Whether the reply's status carries the file's bytes.
  bool hasContent() const { return kind >= Kind::whole; }
};

FileReplyPlan planFileReply(const ConditionalRequest& request, const FileFacts& file);

}  // namespace ombrix::fileserver
