#pragma once
// The parameters of a diagnostics request: the query string, and for POST, PUT and PATCH a
// URL-encoded form body, whose fields come first, or a multipart form body, whose fields
// count only where the query lacks the name. Of several values of one name, the first counts.
// Only the names the route reads are kept.
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "pkg/cpprof/form_values.hpp"

namespace ombrix::httpserver {
class Request;
}

namespace ombrix::cpprof {

// Form bodies beyond this size are not parsed at all.
inline constexpr std::size_t kMaxFormBodyBytes = 10 * 1024 * 1024;

class RequestParams {
 public:
  // Reads the parameters of the given names, and the body when the method and content type
  // make it a form. The names must outlive the call.
  static asio::awaitable<RequestParams> read(httpserver::Request& r, FieldNames names);
  // Parameters of a query string alone (and of the given bodies, for tests).
  RequestParams(FormValues body, FormValues query, FormValues multipart)
      : body_(std::move(body)), query_(std::move(query)), multipart_(std::move(multipart)) {}

  // The value, or empty text when the name is absent (or was not among those read).
  std::string get(std::string_view name) const;

 private:
  FormValues body_;
  FormValues query_;
  FormValues multipart_;
};

}  // namespace ombrix::cpprof
