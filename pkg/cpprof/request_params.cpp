#include "pkg/cpprof/request_params.hpp"

#include <optional>

#include "pkg/cpprof/form_fields.hpp"
#include "pkg/httpserver/request.hpp"

namespace ombrix::cpprof {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

bool methodMayCarryForm(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The wanted fields of a URL-encoded body, read as it arrives; nothing when the body is
// larger than the form limit or cannot be read.
asio::awaitable<FormValues> readUrlEncodedBody(httpserver::Request& r, FieldNames names) {
  FormFieldReader reader(names);
  std::size_t size = 0;
  char buf[kReadChunk];
  for (;;) {
    auto n = co_await r.readBody(buf);
    if (!n) co_return FormValues{};
    if (*n == 0) co_return reader.finish();
    size += *n;
    if (size > kMaxFormBodyBytes) co_return FormValues{};
    reader.feed(std::string_view(buf, *n));
  }
}

// The whole body, or nothing when it is larger than the form limit or cannot be read.
asio::awaitable<std::optional<std::string>> readFormBody(httpserver::Request& r) {
  std::string body;
  char buf[kReadChunk];
  for (;;) {
    auto n = co_await r.readBody(buf);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return body;
    // Tested before appending, so the text never grows past the limit; a body of exactly that size
    // is accepted.
    if (body.size() + *n > kMaxFormBodyBytes) co_return std::nullopt;
    body.append(buf, *n);
  }
}

FormValues queryFields(std::string_view query, FieldNames names) {
  FormFieldReader reader(names);
  reader.feed(query);
  return reader.finish();
}

}  // namespace

asio::awaitable<RequestParams> RequestParams::read(httpserver::Request& r, FieldNames names) {
  RequestParams params({}, queryFields(r.url.rawQuery, names), {});
  if (!methodMayCarryForm(r.method)) co_return params;
  const auto contentType = r.header.get("Content-Type");
  const auto type = mediaType(contentType);
  if (type == "application/x-www-form-urlencoded") {
    params.body_ = co_await readUrlEncodedBody(r, names);
  } else if (type == "multipart/form-data") {
    const auto boundary = mediaTypeParameter(contentType, "boundary");
    if (boundary) {
      const auto body = co_await readFormBody(r);
      if (body) params.multipart_ = parseMultipartForm(*body, *boundary, names);
    }
  }
  co_return params;
}

std::string RequestParams::get(std::string_view name) const {
  for (const auto* values : {&body_, &query_, &multipart_}) {
    if (auto v = firstValue(*values, name)) return *v;
  }
  return {};
}

}  // namespace ombrix::cpprof
