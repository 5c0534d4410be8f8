#pragma once
#include <string_view>

namespace ombrix::httpserver {

// The reason phrase of a status code, or empty text when the table has none.
std::string_view statusText(int code);

}  // namespace ombrix::httpserver
