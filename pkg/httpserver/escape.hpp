#pragma once
// Path and HTML escaping shared by the router's redirects, the listing page and the
// diagnostics index. Pure functions with no server behind them, in a library of their own.
#include <string>
#include <string_view>

namespace ombrix::httpserver {

// Percent-encodes a path for a Location value or a link: letters, digits and
// - _ . ~ $ & + , / : ; = @ stay; every other byte becomes %XX (upper-case hex).
std::string escapePath(std::string_view p);
// Replaces & < > " ' with &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);
// The same two, appending to out.
void appendEscapedPath(std::string& out, std::string_view p);
void appendHtmlEscaped(std::string& out, std::string_view s);
// Whether both escapes would leave every byte of the text as it is.
bool neitherEscapeChanges(std::string_view text);

}  // namespace ombrix::httpserver
