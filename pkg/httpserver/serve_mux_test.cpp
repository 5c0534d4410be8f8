/*
 * Checks path cleaning, route choice, redirects and registration of the router. Cleaning is
 * compared with a table and with a second, plainer implementation over random paths. Routing is
 * driven through a test server, where handlers that echo their name and the path show which route
 * answered, and through offerDirect, where handlers that count offers are compared with a model of
 * the matching rules. Registration is tested on a bare mux by the text of the exceptions and by
 * what match() finds afterwards.
 */
#include "serve_mux.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "direct_reply.hpp"
#include "request.hpp"
#include "response_writer.hpp"
#include "test_server.hpp"

namespace ombrix::httpserver {
namespace {

using testing::TestServer;
using testing::withoutDate;

// In "/a//b//" the empty segments fall away, leaving "/a/b", and the trailing slash is put back.
// "/a/../" cleans to the root, which must not gain a second slash, and "/..." is an ordinary name
// because only one or two dots are special.
TEST(CanonicalRequestPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"a", "/a"},          {"/a/../b", "/b"},  {"//a", "/a"},
      {"/a/./b", "/a/b"}, {"/../x", "/x"},      {"/a/b/", "/a/b/"}, {"/a/..", "/"},
      {"/a/../", "/"},    {"/a//b//", "/a/b/"}, {"/./", "/"},       {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalRequestPath(c.in), c.want) << c.in;
}

// The cleaning rule written out segment by segment, without the test for a path that is
// clean already.
std::string cleanBySegments(std::string_view p) {
  std::vector<std::string_view> kept;
  // The bound includes p.size(), so a path ending in "/" yields one last empty segment, which is
  // dropped like the others. With no slash left, min() turns npos into the end of the path, and
  // the step past it ends the loop.
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t slash = std::min(p.find('/', at), p.size());
    std::string_view seg = p.substr(at, slash - at);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    at = slash + 1;
  }
  std::string out;
  for (auto seg : kept) out.append("/").append(seg);
  // This return also covers an empty p, on which the back() below would be undefined.
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

TEST(CanonicalRequestPath, AgreesWithTheSegmentRuleOverARandomSweep) {
  std::mt19937 rng(5);
  // Slash and dot stand twice, so each is drawn two times in six. That makes runs of slashes and
  // dot segments common even in short paths.
  static constexpr std::string_view kAlphabet = "//..ab";
  for (int i = 0; i < 50000; ++i) {
    std::string p;
    // Lengths run from 0 to 8, so the empty path is drawn too.
    for (std::size_t n = rng() % 9; n > 0; --n) p.push_back(kAlphabet[rng() % kAlphabet.size()]);
    ASSERT_EQ(canonicalRequestPath(p), cleanBySegments(p)) << p;
  }
}

// The body is the route's name and the path the handler saw, so one comparison tells both which
// route won and that the path reached it unchanged.
class Named final : public Handler {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    w.header().set("Content-Type", "text/plain");
    co_await w.write(name_ + " " + r.url.path);
  }

 private:
  std::string name_;
};

class MuxTest : public ::testing::Test {
 protected:
  static std::shared_ptr<ServeMux> makeMux() {
    auto mux = std::make_shared<ServeMux>();
    mux->handle("/debug/pprof/", std::make_shared<Named>("index"));
    mux->handle("/debug/pprof/cmdline", std::make_shared<Named>("cmdline"));
    // "/" holds every rooted path, so with this mux a 404 is possible only for a path that does
    // not begin with "/".
    mux->handle("/", std::make_shared<Named>("files"));
    return mux;
  }
  TestServer server{makeMux()};
};

TEST_F(MuxTest, RedirectReplies) {
  EXPECT_EQ(withoutDate(server.roundTrip("GET /debug/pprof HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /debug/pprof/\r\nDate: DATE\r\nContent-Length: 48\r\n\r\n"
            "<a href=\"/debug/pprof/\">Moved Permanently</a>.\n\n");
  // The path is cleaned while the query is carried over as it came. The same two bytes of the
  // query appear as lower-case escapes in Location but raw in the link, where "&" becomes "&amp;";
  // the length of 50 counts that escaped form.
  EXPECT_EQ(withoutDate(server.roundTrip("GET /a/../b?x=1&y=\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /b?x=1&y=%c3%a9\r\nDate: DATE\r\nContent-Length: 50\r\n\r\n"
            "<a href=\"/b?x=1&amp;y=\xc3\xa9\">Moved Permanently</a>.\n\n");
  // HEAD gets the content type of the GET reply but no body is written for it.
  EXPECT_EQ(withoutDate(server.roundTrip("HEAD //a HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /a\r\nDate: DATE\r\n\r\n");
  // Other methods get neither the content type nor the link, hence a length of 0.
  EXPECT_EQ(withoutDate(server.roundTrip("POST /a/./b HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(MuxTest, MatchingAndSpecialTargets) {
  auto body = [&](std::string req) {
    std::string r = server.roundTrip(req);
    return r.substr(r.find("\r\n\r\n") + 4);
  };
  // The exact pattern "/debug/pprof/cmdline" does not cover paths below it, so the longest subtree
  // that holds this one answers.
  EXPECT_EQ(body("GET /debug/pprof/cmdline/extra HTTP/1.1\r\nHost: a\r\n\r\n"),
            "index /debug/pprof/cmdline/extra");
  EXPECT_EQ(body("GET /debug/pprof/cmdline HTTP/1.1\r\nHost: a\r\n\r\n"),
            "cmdline /debug/pprof/cmdline");
  EXPECT_EQ(body("GET /debug/x HTTP/1.1\r\nHost: a\r\n\r\n"), "files /debug/x");
  // "*" is refused before any route is looked at, so even the "/" route does not receive it.
  EXPECT_EQ(withoutDate(server.roundTrip("GET * HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
  // CONNECT skips cleaning, so its target is not redirected to a rooted path, and "/" does not
  // match it.
  EXPECT_EQ(withoutDate(server.roundTrip("CONNECT example.com:443 HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 19\r\n\r\n"
            "404 page not found\n");
}

// An exact route beats the redirect to its subtree; a subtree root without an exact route is
// redirected to its slashed form, whatever routes lie below it.
TEST(ServeMuxRoutes, ExactRoutesSubtreesAndRedirects) {
  auto mux = std::make_shared<ServeMux>();
  mux->handle("/both", std::make_shared<Named>("exact"));
  mux->handle("/both/", std::make_shared<Named>("both-tree"));
  mux->handle("/tree/", std::make_shared<Named>("tree"));
  mux->handle("/tree/deep/", std::make_shared<Named>("deep"));
  mux->handle("/", std::make_shared<Named>("root"));
  TestServer server{mux};
  // Shortens a reply to what the table compares: "-> " and the target for a redirect, else the
  // body. The 10 is the length of "Location: ".
  auto reply = [&](std::string target) {
    std::string r = withoutDate(server.roundTrip("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto location = r.find("Location: ");
    if (location != std::string::npos)
      return "-> " + r.substr(location + 10, r.find("\r\n", location) - location - 10);
    return r.substr(r.find("\r\n\r\n") + 4);
  };
  // "/tree//deep" shows that cleaning comes before the slash test: it becomes "/tree/deep", which
  // names a subtree, so a single redirect leads to "/tree/deep/". "/tree/deeper" merely shares
  // letters with "/tree/deep/" and stays with "/tree/".
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/both", "exact /both"},
      {"/both/", "both-tree /both/"},
      {"/both/x", "both-tree /both/x"},
      {"/bozo", "root /bozo"},
      {"/tree", "-> /tree/"},
      {"/tree/", "tree /tree/"},
      {"/tree/deep", "-> /tree/deep/"},
      {"/tree/deep/x", "deep /tree/deep/x"},
      {"/tree/deeper", "tree /tree/deeper"},
      {"/tree//deep", "-> /tree/deep/"},
      {"/tree/./x", "-> /tree/x"},
      {"/tree/..", "-> /"},
      {"/other", "root /other"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.target), c.want) << c.target;
}

// Takes every offer, so that the router's offer tells which route it chose.
class Offering final : public Handler {
 public:
  asio::awaitable<void> serve(ResponseWriter&, Request&) override { co_return; }
  bool offerDirect(const Request&, DirectReply&) override {
    ++offers;
    return true;
  }
  int offers = 0;
};

// The offer's route, found in one walk down the patterns, is the long road's: the exact
// pattern, else nothing when the path names a subtree without its "/", else the longest
// subtree that holds the path. Random patterns and paths over a small alphabet meet every
// order of lengths.
TEST(ServeMuxRoutes, OfferRoutesAsTheLongRoadMatches) {
  // Paths below have at most four characters, so "/a/b/" can matter only as the slashed form of
  // "/a/b", and "/a/b/c" is a pattern the walk must pass over.
  const std::vector<std::string> candidates = {"/",    "/a",   "/a/",   "/b",   "/b/",  "/ab",
                                               "/ab/", "/a/b", "/a/b/", "/a//", "/b/a", "/a/b/c"};
  std::mt19937 random(20270104);
  for (int round = 0; round < 300; ++round) {
    ServeMux mux;
    std::vector<std::pair<std::string, std::shared_ptr<Offering>>> routes;
    for (const std::string& pattern : candidates) {
      // Leaves out about half of the patterns, so each round has a different mix of exact routes
      // and subtrees.
      if (random() % 2) continue;
      auto handler = std::make_shared<Offering>();
      mux.handle(pattern, handler);
      routes.emplace_back(pattern, handler);
    }
    for (int ask = 0; ask < 20; ++ask) {
      std::string path;
      for (int n = 1 + random() % 4; n > 0; --n) path += "/ab"[random() % 3];
      // Raises the share of rooted paths. The rest stay unrooted and must match nothing, since
      // every pattern begins with "/".
      if (random() % 3 == 0) path[0] = '/';
      // The model: the long road's match unless it redirects to the slashed form.
      Offering* want = nullptr;
      bool redirected = false;
      std::size_t longest = 0;
      // Runs through all routes without stopping, because the exact pattern and the slashed
      // subtree may both be registered, and then the exact one must win whatever their order.
      for (const auto& [pattern, handler] : routes) {
        if (pattern.back() != '/') {
          if (pattern == path) want = handler.get();
        } else if (!path.ends_with('/') && pattern == path + "/") {
          redirected = true;
        }
      }
      // A pending redirect rules out shorter subtrees as well: with "/" and "/a/" registered, "/a"
      // is offered to nobody.
      if (want == nullptr && !redirected) {
        for (const auto& [pattern, handler] : routes)
          if (pattern.back() == '/' && path.starts_with(pattern) && pattern.size() > longest) {
            longest = pattern.size();
            want = handler.get();
          }
      }
      // The handlers live for the whole round and their counts add up, so each ask is judged by
      // the difference: one offer for the expected route and none for the others.
      std::vector<int> before;
      for (const auto& route : routes) before.push_back(route.second->offers);
      Request r;
      // offerDirect declines CONNECT and "*" before routing, so the request needs a plain method
      // and target to reach the walk.
      r.method = "GET";
      r.requestUri = path;
      r.url.path = path;
      DirectReply reply;
      EXPECT_EQ(mux.offerDirect(r, reply), want != nullptr) << path;
      for (std::size_t i = 0; i < routes.size(); ++i)
        EXPECT_EQ(routes[i].second->offers - before[i], routes[i].second.get() == want ? 1 : 0)
            << path << " offered to " << routes[i].first;
    }
  }
}

// Registration faults name the pattern; the first registration stays in force.
TEST(ServeMuxRegistration, RefusesBadAndRepeatedPatterns) {
  ServeMux mux;
  auto first = std::make_shared<Named>("first");
  mux.handle("/a/", first);
  mux.handle("/b", first);
  struct Case {
    std::string pattern;
    HandlerPtr handler;
    std::string want;
  };
  const Case cases[] = {
      {"", first, "route pattern \"\" does not begin with \"/\""},
      {"a/", first, "route pattern \"a/\" does not begin with \"/\""},
      {"/c", nullptr, "route pattern \"/c\" has no handler"},
      {"/a/", std::make_shared<Named>("second"), "route pattern \"/a/\" is registered twice"},
      {"/b", std::make_shared<Named>("second"), "route pattern \"/b\" is registered twice"},
  };
  // Each refused call must leave the table as it was, since all cases share one mux. An accepted
  // pattern is reported and the remaining cases still run.
  for (const auto& c : cases) {
    try {
      mux.handle(c.pattern, c.handler);
      ADD_FAILURE() << "accepted " << c.pattern;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  // The refused duplicates carried other handlers, so finding the first one shows that nothing was
  // replaced. "/c" finds nothing because its null handler was refused and no "/" route exists to
  // catch it.
  EXPECT_EQ(mux.match("/a/x"), first.get());
  EXPECT_EQ(mux.match("/b"), first.get());
  EXPECT_EQ(mux.match("/c"), nullptr);
}

}  // namespace
}  // namespace ombrix::httpserver
