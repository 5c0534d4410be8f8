/*
 * Tests the router at three levels: path cleaning through a table of inputs, whole replies through
 * a live server, and registration directly on a ServeMux. The server tests share one set of routes
 * whose handlers name themselves in the body, so a reply shows which route was chosen. Replies are
 * compared in full with only the date masked, which also pins header order and body length.
 */
#include "serve_mux.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "request.hpp"
#include "response_writer.hpp"
#include "test_server.hpp"

namespace ombrix::httpserver {
namespace {

using testing::TestServer;
using testing::withoutDate;

TEST(CanonicalRequestPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"a", "/a"},          {"/a/../b", "/b"},  {"//a", "/a"},
      {"/a/./b", "/a/b"}, {"/../x", "/x"},      {"/a/b/", "/a/b/"}, {"/a/..", "/"},
      {"/a/../", "/"},    {"/a//b//", "/a/b/"}, {"/./", "/"},       {"/...", "/..."},
  };
  // The input is printed on failure because the two compared values alone don't tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(canonicalRequestPath(c.in), c.want) << c.in;
}

// Echoes its name and the path it received, so a test sees both the choice of route and the path
// the handler gets.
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

// GoogleTest builds a new fixture for each test, so each has its own router and server.
class MuxTest : public ::testing::Test {
 protected:
  // Static because it runs while the server member is being initialised and needs nothing from the
  // fixture.
  static std::shared_ptr<ServeMux> makeMux() {
    auto mux = std::make_shared<ServeMux>();
    mux->handle("/debug/pprof/", std::make_shared<Named>("index"));
    mux->handle("/debug/pprof/cmdline", std::make_shared<Named>("cmdline"));
    mux->handle("/", std::make_shared<Named>("files"));
    return mux;
  }
  TestServer server{makeMux()};
};

// GET gets a content type and a link, HEAD the content type without a body, POST neither. In the
// second reply Location escapes the two bytes of the accented letter while the link keeps them,
// and the length of 50 counts "&amp;" as five bytes.
TEST_F(MuxTest, RedirectReplies) {
  EXPECT_EQ(withoutDate(server.roundTrip("GET /debug/pprof HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /debug/pprof/\r\nDate: DATE\r\nContent-Length: 48\r\n\r\n"
            "<a href=\"/debug/pprof/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(withoutDate(server.roundTrip("GET /a/../b?x=1&y=\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /b?x=1&y=%c3%a9\r\nDate: DATE\r\nContent-Length: 50\r\n\r\n"
            "<a href=\"/b?x=1&amp;y=\xc3\xa9\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(withoutDate(server.roundTrip("HEAD //a HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /a\r\nDate: DATE\r\n\r\n");
  EXPECT_EQ(withoutDate(server.roundTrip("POST /a/./b HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(MuxTest, MatchingAndSpecialTargets) {
  auto body = [&](std::string req) {
    std::string r = server.roundTrip(req);
    return r.substr(r.find("\r\n\r\n") + 4);
  };
  // An exact pattern covers only its own path, so a longer path falls back to the subtree around
  // it.
  EXPECT_EQ(body("GET /debug/pprof/cmdline/extra HTTP/1.1\r\nHost: a\r\n\r\n"),
            "index /debug/pprof/cmdline/extra");
  EXPECT_EQ(body("GET /debug/pprof/cmdline HTTP/1.1\r\nHost: a\r\n\r\n"),
            "cmdline /debug/pprof/cmdline");
  EXPECT_EQ(body("GET /debug/x HTTP/1.1\r\nHost: a\r\n\r\n"), "files /debug/x");
  EXPECT_EQ(withoutDate(server.roundTrip("GET * HTTP/1.1\r\nHost: a\r\n\r\n")),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
  // A CONNECT path is not cleaned. Cleaning would make it begin with "/" and the "/" route would
  // answer; the 404 shows that this did not happen.
  EXPECT_EQ(withoutDate(server.roundTrip("CONNECT example.com:443 HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 19\r\n\r\n"
            "404 page not found\n");
}

// Registration faults name the pattern; the first registration stays in force.
TEST(ServeMuxRegistration, RefusesBadAndRepeatedPatterns) {
  // This router has no "/" route, so a path without a registration of its own really yields null
  // below.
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
  for (const auto& c : cases) {
    try {
      // The row is const and handle() takes its arguments by value, so the pattern is still intact
      // for the failure message.
      mux.handle(c.pattern, c.handler);
      // Reached only when nothing was thrown; the failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted " << c.pattern;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  // The repeated registrations used different handler objects, so equal pointers prove that the
  // first ones were not replaced.
  EXPECT_EQ(mux.match("/a/x"), first.get());
  EXPECT_EQ(mux.match("/b"), first.get());
  // The refused null handler must leave no entry behind.
  EXPECT_EQ(mux.match("/c"), nullptr);
}

}  // namespace
}  // namespace ombrix::httpserver
