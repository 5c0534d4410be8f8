#pragma once
#include <string_view>

namespace ombrix::httpserver {

// The status codes this program answers with, named once for every package.
namespace status {
inline constexpr int kContinue = 100;
inline constexpr int kOk = 200;
inline constexpr int kPartialContent = 206;
inline constexpr int kMovedPermanently = 301;
inline constexpr int kNotModified = 304;
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kForbidden = 403;
inline constexpr int kNotFound = 404;
inline constexpr int kPreconditionFailed = 412;
inline constexpr int kRangeNotSatisfiable = 416;
inline constexpr int kExpectationFailed = 417;
inline constexpr int kInternalServerError = 500;
}  // namespace status

// The reason phrase of a status code, or empty text when the table has none.
std::string_view statusText(int code);

}  // namespace ombrix::httpserver
