#pragma once
// The router: exact and subtree patterns, path cleaning and the canonicalising redirects.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "escape.hpp"  // callers that reach the escaping helpers through the router header
#include "handler.hpp"

namespace ombrix::httpserver {

// The canonical form of a request path that the router redirects to: always rooted, one "/"
// for runs, "." dropped, ".." eats its parent and stops at the root, a trailing "/" kept.
// "" becomes "/". (The file tree's cleanLexicalPath drops the trailing "/" instead.)
std::string canonicalRequestPath(std::string_view p);

class ServeMux final : public Handler {
 public:
  // Registers a pattern; a pattern ending in "/" matches the whole subtree below it. A pattern
  // that does not begin with "/", a null handler or a second registration of one pattern is a
  // fault in the program and throws std::logic_error.
  void handle(std::string pattern, HandlerPtr handler);
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override;
  // A clean path that no redirect changes goes on to its route's offer.
  bool offerDirect(const Request& r, DirectReply& reply) override;

  // Exposed for tests: the handler that would answer the path, or null.
  Handler* match(std::string_view path) const;

 private:
  // Redirects, the reply to "*", a route's handler or the 404.
  asio::awaitable<void> answer(ResponseWriter& w, Request& r);
  bool shouldRedirectToSlash(std::string_view path) const;
  bool namesSubtreeRoot(std::string_view path) const;
  Handler* matchExact(std::string_view path) const;
  Handler* matchSubtree(std::string_view path) const;
  // The handler of a clean path, or null when the path is redirected or has no route: the
  // redirect test and the match in one lookup.
  Handler* routeWithoutRedirect(std::string_view path) const;
  // Shorter names first, so that a lookup mostly compares lengths, not bytes.
  struct ShorterFirst {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
  };
  std::map<std::string, HandlerPtr, ShorterFirst> exact_;
  std::vector<std::pair<std::string, HandlerPtr>> subtrees_;  // longest first
};

// 301 redirect with the Location, content type and body of the router's redirects.
asio::awaitable<void> redirect(ResponseWriter& w, Request& r, std::string_view target);

}  // namespace ombrix::httpserver
