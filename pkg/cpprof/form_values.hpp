#pragma once
// Name/value pairs from a query string or a form body, in the order they came.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::cpprof {

using FormValues = std::vector<std::pair<std::string, std::string>>;
// The names of the fields a route reads.
using FieldNames = std::span<const std::string_view>;

// "a=1&b=x+y&c=%2F": pairs split at "&", name and value at the first "=", "+" read as a
// blank and %XX decoded. A pair with a ";" or a broken escape is left out.
FormValues parseUrlEncoded(std::string_view text);

// A query component with "+" read as a blank and %XX decoded; nothing for a broken escape.
std::optional<std::string> unescapeQueryComponent(std::string_view s);

// The first value of the name, if present.
std::optional<std::string> firstValue(const FormValues& values, std::string_view name);

// The non-file fields of a multipart/form-data body. Parts without a name, parts that carry
// a file name and a body that does not parse contribute nothing.
FormValues parseMultipartForm(std::string_view body, std::string_view boundary);
// The same, keeping only the first field of each wanted name.
FormValues parseMultipartForm(std::string_view body, std::string_view boundary, FieldNames wanted);

// The media type of a Content-Type value, lower-cased, and one of its parameters.
std::string mediaType(std::string_view contentType);
std::optional<std::string> mediaTypeParameter(std::string_view contentType, std::string_view name);

}  // namespace ombrix::cpprof
