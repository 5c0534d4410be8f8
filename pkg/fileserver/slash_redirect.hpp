#pragma once
// The redirect that gives a directory its trailing slash and takes it from a file.
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::fileserver {

// The name as a relative reference that leads a client to that name: the bytes that would
// send it elsewhere become %XX ("%", "#" and "?", which a reference reads as an escape, a
// fragment and a query; control bytes, which a header value cannot carry; a blank at either
// end, which the header value loses). Every other byte stays as it is: a blank inside the
// name and bytes above 0x7F go out raw.
std::string escapeRedirectName(std::string_view name);

// The Location (without the query) that puts a decoded request path into its canonical
// form: "NAME/" for a directory asked without a trailing slash, "../NAME" for a file asked
// with one; nothing when the path is canonical already.
std::optional<std::string> canonicalRedirect(std::string_view path, bool isDirectory);

}  // namespace ombrix::fileserver
