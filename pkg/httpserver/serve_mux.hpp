#pragma once
// The router: exact and subtree patterns, path cleaning and the canonicalising redirects.
#include <cstdint>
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
  // A path that no redirect to its slashed form changes goes on to its route's offer, which
  // declines it unless it is clean.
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
  // The handler of a path, or null when the path is redirected to its slashed form or has
  // no route: the redirect test and the match in one walk.
  Handler* routeWithoutRedirect(std::string_view path) const;
  struct Route {
    std::string pattern;
    HandlerPtr handler;
    bool subtree;  // the pattern ends in "/"
  };
  // Longest patterns first: the first subtree that holds a path is its longest, and one walk
  // meets the subtree a path names without its "/" before the exact patterns of the path's
  // length, and those before the shorter subtrees.
  std::vector<Route> routes_;
};

// 301 redirect with the Location, content type and body of the router's redirects.
asio::awaitable<void> redirect(ResponseWriter& w, Request& r, std::string_view target);

}  // namespace ombrix::httpserver
