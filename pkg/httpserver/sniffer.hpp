#pragma once
// The response writer sniffs a media type for replies that set none. The detector lives
// with the content-type tables; the program installs it at start.
#include <string>
#include <string_view>

namespace ombrix::httpserver {

using ContentSniffer = std::string (*)(std::string_view firstBytes);
void setContentSniffer(ContentSniffer sniffer);
std::string sniffContentType(std::string_view firstBytes);

}  // namespace ombrix::httpserver
