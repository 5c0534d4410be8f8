#include "serve_mux.hpp"

#include <algorithm>
#include <stdexcept>

#include "escape.hpp"
#include "request.hpp"
#include "response_writer.hpp"
#include "status_text.hpp"

namespace ombrix::httpserver {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

std::string registeredTwice(const std::string& pattern) {
  return "route pattern \"" + pattern + "\" is registered twice";
}

// Lexical cleaning of a slash-separated path that begins with "/".
std::string cleanRooted(std::string_view p) {
  // The segments are views into p, so nothing is copied until the result is joined: "/a/./b/../c"
  // keeps a, pushes and pops b, then keeps c, giving "/a/c".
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
  // A trailing "/" is lost here; canonicalRequestPath puts it back.
  return out.empty() ? "/" : out;
}

}  // namespace

// True when cleaning would change nothing: rooted, no empty, "." or ".." segment. One pass:
// each "/" is looked at with the bytes that follow it.
static bool alreadyClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  const std::size_t n = p.size();
  auto segmentEnds = [&](std::size_t at) { return at == n || p[at] == '/'; };
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != '/') continue;
    const std::size_t s = i + 1;
    if (s == n) break;
    if (p[s] == '/') return false;  // "//"
    if (p[s] == '.' && (segmentEnds(s + 1) || (p[s + 1] == '.' && segmentEnds(s + 2))))
      return false;  // "." or ".."
  }
  return true;
}

std::string canonicalRequestPath(std::string_view p) {
  if (alreadyClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanRooted(rooted);
  // "/a/b/../" cleans to "/a" and becomes "/a/"; the root already ends in "/" and must not become
  // "//".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// The coroutine keeps only a view of target, so callers must await it in the same expression that
// builds a temporary string.
asio::awaitable<void> redirect(ResponseWriter& w, Request& r, std::string_view target) {
  std::string url = escapePath(target);
  if (!r.url.rawQuery.empty()) url.append("?").append(r.url.rawQuery);
  // Location carries bytes above 127 as lower-case escapes; the link keeps them as they are.
  std::string location;
  // The bytes must be unsigned for the comparison and the table index: 0xc3 gives indexes 12 and
  // 3, hence "%c3".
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
  w.writeHeader(status::kMovedPermanently);
  // The raw query is part of the link, so it needs HTML escaping inside the attribute.
  if (get) co_await w.write("<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n");
}

void ServeMux::handle(std::string pattern, HandlerPtr handler) {
  // A bad registration is a fault in the program's own start-up code, not a runtime condition.
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error("route pattern \"" + pattern + "\" does not begin with \"/\"");
  if (!handler) throw std::logic_error("route pattern \"" + pattern + "\" has no handler");
  for (const Route& route : routes_)
    if (route.pattern == pattern) throw std::logic_error(registeredTwice(pattern));
  const bool subtree = pattern.back() == '/';
  routes_.push_back({std::move(pattern), std::move(handler), subtree});
  std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

Handler* ServeMux::matchExact(std::string_view path) const {
  for (const Route& route : routes_)
    if (!route.subtree && route.pattern == path) return route.handler.get();
  return nullptr;
}

Handler* ServeMux::match(std::string_view path) const {
  if (Handler* h = matchExact(path)) return h;
  return matchSubtree(path);
}

Handler* ServeMux::matchSubtree(std::string_view path) const {
  for (const Route& route : routes_)
    if (route.subtree && path.starts_with(route.pattern)) return route.handler.get();
  return nullptr;
}

// Whether `path` followed by "/" is a subtree's pattern.
bool ServeMux::namesSubtreeRoot(std::string_view path) const {
  for (const Route& route : routes_)
    if (route.subtree && route.pattern.size() == path.size() + 1 && route.pattern.starts_with(path))
      return true;
  return false;
}

bool ServeMux::shouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  if (matchExact(path)) return false;
  return namesSubtreeRoot(path);
}

// match() unless shouldRedirectToSlash(), in one walk down the patterns, longest first.
Handler* ServeMux::routeWithoutRedirect(std::string_view path) const {
  bool redirected = false;
  for (const Route& route : routes_) {
    std::string_view pattern = route.pattern;
    if (pattern.size() > path.size()) {
      redirected = redirected || (route.subtree && pattern.size() == path.size() + 1 &&
                                  !path.ends_with('/') && pattern.starts_with(path));
      continue;
    }
    // An exact pattern as long as the path comes before every shorter subtree; a subtree as
    // long as the path holds it only when the path ends in "/", which no exact pattern does.
    if (!route.subtree) {
      if (pattern == path) return route.handler.get();
    } else if (path.starts_with(pattern)) {
      return redirected ? nullptr : route.handler.get();
    }
  }
  return nullptr;
}

asio::awaitable<void> ServeMux::serve(ResponseWriter& w, Request& r) {
  // The usual road hands a clean path straight to its handler, without a frame of its own;
  // anything else is answered by answer().
  if (std::string_view(r.requestUri) != "*" && std::string_view(r.method) != "CONNECT" &&
      alreadyClean(r.url.path))
    if (Handler* h = routeWithoutRedirect(r.url.path)) return h->serve(w, r);
  return answer(w, r);
}

bool ServeMux::offerDirect(const Request& r, DirectReply& reply) {
  // A path that cleaning changes is redirected on the long road; a route's offer declines it
  // (Handler::offerDirect), so the path is looked at once, by the offer that uses it.
  if (std::string_view(r.requestUri) == "*" || std::string_view(r.method) == "CONNECT")
    return false;
  Handler* h = routeWithoutRedirect(r.url.path);
  return h != nullptr && h->offerDirect(r, reply);
}

asio::awaitable<void> ServeMux::answer(ResponseWriter& w, Request& r) {
  if (r.requestUri == "*") {
    if (r.atLeast(1, 1)) w.header().set("Connection", "close");
    w.writeHeader(status::kBadRequest);
    co_return;
  }
  std::string path;
  if (r.method == "CONNECT") {
    path = r.url.path;
    if (shouldRedirectToSlash(path)) co_return co_await redirect(w, r, path + "/");
  } else {
    path = canonicalRequestPath(r.url.path);
    // Testing for the slash before comparing paths lets "/x/../docs" reach "/docs/" in one
    // redirect, not two.
    if (shouldRedirectToSlash(path)) co_return co_await redirect(w, r, path + "/");
    if (path != r.url.path) co_return co_await redirect(w, r, path);
  }
  if (Handler* h = match(path)) co_return co_await h->serve(w, r);
  co_await replyError(w, "404 page not found", status::kNotFound);
}

}  // namespace ombrix::httpserver
