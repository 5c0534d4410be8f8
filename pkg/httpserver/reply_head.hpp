#pragma once
// The status line and header section of a reply, written the one way every reply is: the
// handler's fields in byte order of their names, then the fields the server adds (Date,
// Content-Length, Content-Type, Connection, Transfer-Encoding), then the empty line. The
// response writer and the short road both compose through here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "header.hpp"

namespace ombrix::httpserver {

// The reply's fields that decide its framing and what the server adds to its header.
struct KnownFields {
  std::optional<std::string_view> contentLength, transferEncoding, connection, contentType,
      contentEncoding;
  bool trailer = false;
  bool date = false;

  // A field of that kind, of this value: the first value noted stays unless `replace`.
  void note(FramingField field, std::string_view value, bool replace) {
    date = date || field == FramingField::date;
    trailer = trailer || field == FramingField::trailer;
    if (std::optional<std::string_view>* slot = valueOf(field); slot && (replace || !*slot))
      *slot = value;
  }
  void forget(FramingField field) {
    date = date && field != FramingField::date;
    trailer = trailer && field != FramingField::trailer;
    if (std::optional<std::string_view>* slot = valueOf(field)) slot->reset();
  }

 private:
  std::optional<std::string_view>* valueOf(FramingField field) {
    switch (field) {
      case FramingField::connection:
        return &connection;
      case FramingField::contentEncoding:
        return &contentEncoding;
      case FramingField::contentLength:
        return &contentLength;
      case FramingField::contentType:
        return &contentType;
      case FramingField::transferEncoding:
        return &transferEncoding;
      default:
        return nullptr;
    }
  }
};

struct ReplyHead {
  bool http11 = true;
  int status = 200;
  // The handler's fields, put in order by sortFieldsByName. Their values lose the blanks
  // around them as they are written.
  std::span<Header::Field> fields;
  // Prepared lines in the same order, merged in as the fields are written: a field of a
  // line's name stands for the line. With lines, `fieldKeys` holds the fields' name keys.
  std::span<const FieldBlock::Line> lines;
  std::span<const std::uint64_t> fieldKeys;
  bool checkNames = false;       // leave out a field whose name is not a token
  bool hasDate = false;          // the handler set Date
  std::string_view autoLength;   // the Content-Length the server adds, if any
  std::string_view sniffedType;  // the Content-Type the server adds, if any
  std::string_view connection;   // the Connection field the server adds, if any
  bool chunked = false;
  // At least the bytes the fields take as lines ("Name: value\r\n"), when the caller keeps
  // that count; 0 has the composer count them.
  std::size_t fieldBytes = 0;
  // Where the empty value of one of `fields` points, if any: the composer tells where in the
  // output that value goes (a field's value told by its address, not by its bytes).
  const char* marked = nullptr;
};

// Puts the fields in ascending byte order of their names; fields of one name keep theirs.
void sortFieldsByName(std::span<Header::Field> fields);

// Appends the head; answers where the marked field's value begins in `out` (npos without
// a marked value, or for one left out).
std::size_t appendReplyHead(std::string& out, const ReplyHead& head);

}  // namespace ombrix::httpserver
