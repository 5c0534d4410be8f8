#include "serve_mux.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "request.hpp"
#include "response_writer.hpp"

namespace ombrix::httpserver {
namespace {

constexpr bool keepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Lexical cleaning of a slash-separated path that begins with "/".
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) out.append("/").append(seg);
  return out.empty() ? "/" : out;
}

}  // namespace

// True when cleaning would change nothing: rooted, no empty, "." or ".." segment.
static bool alreadyClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::size_t end = p.find('/', i + 1);
    std::string_view seg = p.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
    if (end != std::string_view::npos && seg.empty()) return false;  // "//"
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (alreadyClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanRooted(rooted);
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

namespace {

constexpr std::array<bool, 256> kKeptInPath = [] {
  std::array<bool, 256> kept{};
  for (int c = 0; c < 256; ++c) kept[c] = keepsInPath(static_cast<unsigned char>(c));
  return kept;
}();

constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> special{};
  for (char c : std::string_view("&<>\"'")) special[static_cast<unsigned char>(c)] = true;
  return special;
}();

}  // namespace

// One table look-up per byte; runs of bytes that stay as they are are copied whole.
void appendEscapedPath(std::string& out, std::string_view p) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (kKeptInPath[c]) continue;
    out.append(p.data() + run, i - run);
    run = i + 1;
    char escaped[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
    out.append(escaped, 3);
  }
  out.append(p.data() + run, p.size() - run);
}

void appendHtmlEscaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kHtmlSpecial[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      default:
        out.append("&#39;");
        break;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  appendEscapedPath(out, p);
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHtmlEscaped(out, s);
  return out;
}

asio::awaitable<void> redirect(ResponseWriter& w, Request& r, std::string_view target) {
  std::string url = escapePath(target);
  if (!r.url.rawQuery.empty()) url.append("?").append(r.url.rawQuery);
  // Location carries bytes above 127 as lower-case escapes; the link keeps them as they are.
  std::string location;
  for (unsigned char c : url) {
    if (c >= 0x80) {
      location.push_back('%');
      location.push_back(kLowerHex[c >> 4]);
      location.push_back(kLowerHex[c & 15]);
    } else {
      location.push_back(static_cast<char>(c));
    }
  }
  w.header().set("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (get) co_await w.write("<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n");
}

void ServeMux::handle(std::string pattern, HandlerPtr handler) {
  if (pattern.empty() || pattern.front() != '/' || !handler)
    throw std::logic_error("http: invalid pattern " + pattern);
  if (pattern.back() == '/') {
    for (const auto& [p, h] : subtrees_)
      if (p == pattern) throw std::logic_error("http: multiple registrations for " + pattern);
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return;
  }
  if (!exact_.emplace(std::move(pattern), std::move(handler)).second)
    throw std::logic_error("http: multiple registrations");
}

Handler* ServeMux::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->second.get();
  for (const auto& [p, h] : subtrees_)
    if (path.starts_with(p)) return h.get();
  return nullptr;
}

bool ServeMux::shouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  if (exact_.contains(path)) return false;
  std::string withSlash = std::string(path) + "/";
  return std::any_of(subtrees_.begin(), subtrees_.end(),
                     [&](const auto& e) { return e.first == withSlash; });
}

asio::awaitable<void> ServeMux::serve(ResponseWriter& w, Request& r) {
  if (r.requestUri == "*") {
    if (r.atLeast(1, 1)) w.header().set("Connection", "close");
    w.writeHeader(400);
    co_return;
  }
  std::string path;
  if (r.method == "CONNECT") {
    path = r.url.path;
    if (shouldRedirectToSlash(path)) co_return co_await redirect(w, r, path + "/");
  } else {
    path = cleanPath(r.url.path);
    if (shouldRedirectToSlash(path)) co_return co_await redirect(w, r, path + "/");
    if (path != r.url.path) co_return co_await redirect(w, r, path);
  }
  if (Handler* h = match(path)) co_return co_await h->serve(w, r);
  co_await replyError(w, "404 page not found", 404);
}

}  // namespace ombrix::httpserver
