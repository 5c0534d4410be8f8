// The routes through the real server, in process, on a port the system picks.
#include "pkg/cpprof/pprof.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/cpprof/cpu_profiler.hpp"
#include "pkg/cpprof/gzip.hpp"
#include "pkg/cpprof/profile_codec.hpp"
#include "pkg/cpprof/tracer.hpp"
#include "pkg/httpserver/response_writer.hpp"
#include "pkg/httpserver/test_server.hpp"

namespace ombrix::cpprof {
namespace {

using httpserver::testing::TestServer;

// With the 25 ms sleep between polls, 400 polls give each wait about 10 seconds before it counts
// as failed.
constexpr int kMaxPolls = 400;  // bounds for waits on the server, so a bug fails, not hangs

// A parsed HTTP response. The status stays 0 when the raw text holds no complete header block, so
// a status check then fails like any other mismatch.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // An absent header and an empty one both read as an empty string, which is how the tests assert
  // that a header was not sent. Names are matched exactly, case included.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Undoes chunked transfer coding: a hexadecimal size line, the data, then a CRLF, repeated until a
// chunk of size 0. With the size line "5" and the data "hello", lineEnd is 1, the data starts at
// offset 3, and 1 + 2 + 5 + 2 = 10 bytes are dropped to reach the next size line. If no further
// size line is found, the data gathered so far is returned.
std::string dechunk(std::string_view data) {
  std::string out;
  for (;;) {
    const auto lineEnd = data.find("\r\n");
    if (lineEnd == std::string_view::npos) return out;
    const auto size = std::stoul(std::string(data.substr(0, lineEnd)), nullptr, 16);
    if (size == 0) return out;
    out.append(data.substr(lineEnd + 2, size));
    data.remove_prefix(lineEnd + 2 + size + 2);
  }
}

Reply parse(const std::string& raw) {
  Reply r;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the version takes eight characters and a space follows, so the
  // three-digit code starts at offset 9.
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline cuts at the line feed only; without this the carriage return would stay on the end
    // of each header value and break the exact comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  r.body = raw.substr(headEnd + 4);
  // The body can be unpacked only now, because the headers say whether it is chunked.
  if (r.header("Transfer-Encoding") == "chunked") r.body = dechunk(r.body);
  return r;
}

// Marks every reply, to show that Bind put the wrapper in front of each route.
class Marking final : public httpserver::Handler {
 public:
  explicit Marking(httpserver::HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    // Set before the next handler runs, since a handler that streams its reply may send the
    // headers long before it returns.
    w.header().set("X-Wrapped", "yes");
    co_await next_->serve(w, r);
  }

 private:
  httpserver::HandlerPtr next_;
};

// Each test gets a server of its own, built with the fixture. The processor profiler and the
// tracer belong to the whole process, though, so a test can hold one directly and see the server's
// routes answer that it is busy.
class PprofRoutes : public ::testing::Test {
 protected:
  // Runs inside the initializer of server_, so it is static and depends on no fixture state.
  static httpserver::HandlerPtr makeMux() {
    auto mux = std::make_shared<httpserver::ServeMux>();
    Bind(*mux, [](httpserver::HandlerPtr next) { return std::make_shared<Marking>(next); });
    return mux;
  }
  // Connection: close asks the server to end the connection after one reply, so the end of the
  // stream also marks the end of the raw text that parse receives.
  Reply get(const std::string& target, const std::string& method = "GET") {
    return parse(server_.roundTrip(method + " " + target +
                                       " HTTP/1.1\r\nHost: t\r\n"
                                       "Connection: close\r\n\r\n",
                                   /*halfClose=*/false));
  }
  Reply send(const std::string& method, const std::string& target, const std::string& type,
             const std::string& body) {
    return parse(server_.roundTrip(
        method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + "Connection: close\r\nContent-Type: " +
            type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        /*halfClose=*/false));
  }

  TestServer server_{makeMux()};
};

// Unpacks, decodes and validates a served profile. A body that cannot be unpacked or decoded
// records a test failure and yields an empty Profile, so the caller carries on with its own
// checks; one that only fails validation is still returned as decoded. The checks are EXPECT
// because the fatal ASSERT forms cannot be used in a function that returns a value.
Profile decodeBody(const Reply& r) {
  auto raw = gzipDecompress(r.body, 1 << 28);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().text);
  if (!raw) return {};
  auto p = decodeProfile(*raw);
  EXPECT_TRUE(p) << (p ? "" : p.error().text);
  if (!p) return {};
  auto ok = validateOwnProfile(*p);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().text);
  return *p;
}

void expectDiagnosticsError(const Reply& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Ombrix-Pprof"), "1");
  // An error is meant to be read in place, so the attachment header of a successful profile must
  // not appear on it.
  EXPECT_EQ(r.header("Content-Disposition"), "");
}

TEST_F(PprofRoutes, IndexListsNineEntries) {
  const auto r = get("/debug/pprof/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Wrapped"), "yes");
  std::size_t rows = 0;
  for (auto at = r.body.find("<tr>"); at != std::string::npos; at = r.body.find("<tr>", at + 1)) {
    ++rows;
  }
  // The nine are the six named profiles plus cmdline, profile and trace.
  EXPECT_EQ(rows, 9u);
  EXPECT_NE(r.body.find("<tr><td>0</td><td><a href='cmdline?debug=1'>cmdline</a></td></tr>"),
            std::string::npos);
  EXPECT_TRUE(r.body.ends_with("</html>"));
}

TEST_F(PprofRoutes, EveryNamedProfileDecodesWithItsSampleTypes) {
  const std::pair<const char*, std::vector<ValueType>> cases[] = {
      {"allocs",
       {{"alloc_objects", "count"},
        {"alloc_space", "bytes"},
        {"inuse_objects", "count"},
        {"inuse_space", "bytes"}}},
      {"heap",
       {{"alloc_objects", "count"},
        {"alloc_space", "bytes"},
        {"inuse_objects", "count"},
        {"inuse_space", "bytes"}}},
      {"block", {{"contentions", "count"}, {"delay", "nanoseconds"}}},
      {"mutex", {{"contentions", "count"}, {"delay", "nanoseconds"}}},
      {"coroutine", {{"coroutine", "count"}}},
      {"threadcreate", {{"threadcreate", "count"}}},
  };
  for (const auto& [name, types] : cases) {
    const auto r = get(std::string("/debug/pprof/") + name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream") << name;
    EXPECT_EQ(r.header("Content-Disposition"),
              std::string("attachment; filename=\"") + name + "\"");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    const Profile p = decodeBody(r);
    // The order counts as well as the content, because the values of a sample match the sample
    // types by position.
    EXPECT_EQ(p.sampleTypes, types) << name;
  }
}

TEST_F(PprofRoutes, TaskProfileListsTheServingConnection) {
  // The request that fetches this profile is itself being served while the profile is taken, so
  // the expected task exists without any other traffic.
  const Profile p = decodeBody(get("/debug/pprof/coroutine"));
  bool servingSeen = false;
  for (const auto& f : p.functions) servingSeen |= f.name == "serving a request";
  EXPECT_TRUE(servingSeen);
  const auto dump = get("/debug/pprof/coroutine?debug=2");
  EXPECT_EQ(dump.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(dump.body.find(" [serving a request]:\nconnection "), std::string::npos) << dump.body;
  const auto counted = get("/debug/pprof/coroutine?debug=1");
  EXPECT_TRUE(counted.body.starts_with("coroutine profile: total ")) << counted.body;
}

TEST_F(PprofRoutes, TextFormsComeWithoutAttachment) {
  // A debug value other than 0 selects the text form, so 5 and -1 do as well as 1, and adding gc=1
  // does not change the form.
  for (const char* target :
       {"/debug/pprof/heap?debug=1", "/debug/pprof/allocs?debug=5",
        "/debug/pprof/threadcreate?debug=-1", "/debug/pprof/heap?gc=1&debug=1"}) {
    const auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(r.header("Content-Disposition"), "") << target;
    EXPECT_FALSE(r.body.empty()) << target;
  }
  EXPECT_TRUE(get("/debug/pprof/heap?debug=1").body.starts_with("heap profile: "));
  // A debug value that is not a number reads as 0.
  EXPECT_EQ(get("/debug/pprof/block?debug=x").header("Content-Type"), "application/octet-stream");
}

TEST_F(PprofRoutes, FailureRowsAnswerWithTheDiagnosticsError) {
  // Everything after the index path is taken as the profile name, so "heap/extra" is unknown
  // although "heap" exists. The seconds values 0, -3 and abc share one message, while a valid
  // seconds is still refused next to debug=1.
  const std::pair<const char*, std::pair<int, const char*>> cases[] = {
      {"/debug/pprof/nothing", {404, "Unknown profile"}},
      {"/debug/pprof/heap/extra", {404, "Unknown profile"}},
      {"/debug/pprof/heap?seconds=0",
       {400, "invalid value for \"seconds\" - must be a positive integer"}},
      {"/debug/pprof/heap?seconds=-3",
       {400, "invalid value for \"seconds\" - must be a positive integer"}},
      {"/debug/pprof/heap?seconds=abc",
       {400, "invalid value for \"seconds\" - must be a positive integer"}},
      {"/debug/pprof/allocs?seconds=5&debug=1", {400, "seconds and debug params are incompatible"}},
  };
  for (const auto& [target, want] : cases) {
    // Adds the target to failures reported inside the helper, whose own source lines are the same
    // for each case.
    SCOPED_TRACE(target);
    expectDiagnosticsError(get(target), want.first, want.second);
  }
}

TEST_F(PprofRoutes, FormBodiesAndQueryTakeTurns) {
  const std::string positive = "invalid value for \"seconds\" - must be a positive integer";
  // A URL-encoded body comes before the query.
  expectDiagnosticsError(
      send("POST", "/debug/pprof/heap?seconds=1", "application/x-www-form-urlencoded", "seconds=0"),
      400, positive);
  // The body's debug=1 wins over the query's debug=0, so the request asks for text and for a delta
  // at once.
  expectDiagnosticsError(send("PATCH", "/debug/pprof/heap?seconds=1&debug=0",
                              "application/x-www-form-urlencoded", "debug=1"),
                         400, "seconds and debug params are incompatible");
  // Other methods' bodies are not forms.
  EXPECT_EQ(
      send("DELETE", "/debug/pprof/heap", "application/x-www-form-urlencoded", "seconds=0").status,
      200);
  // A multipart field counts only where the query lacks the name.
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"seconds\"\r\n\r\n0\r\n--b--\r\n";
  // The query has no seconds here, so the 0 from the multipart field is used and refused.
  expectDiagnosticsError(
      send("PUT", "/debug/pprof/heap", "multipart/form-data; boundary=b", multipart), 400,
      positive);
  // The same body now loses to the query: seconds is 1, not 0, and it is the clash with debug=1
  // that is reported.
  expectDiagnosticsError(send("POST", "/debug/pprof/heap?seconds=1&debug=1",
                              "multipart/form-data; boundary=b", multipart),
                         400, "seconds and debug params are incompatible");
}

TEST_F(PprofRoutes, DeltaSubtractsTwoSnapshots) {
  // The fixture's server starts its second I/O thread before its first loop runs; once any
  // request has been answered, every thread it will ever start exists.
  ASSERT_EQ(get("/debug/pprof/cmdline").status, 200);
  const auto r = get("/debug/pprof/threadcreate?seconds=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"threadcreate-delta\"");
  const Profile p = decodeBody(r);
  // The two snapshots lie at least the requested second apart, which is 1,000,000,000 nanoseconds.
  EXPECT_GE(p.durationNanos, 1'000'000'000);
  EXPECT_GT(p.timeNanos, 0);
  // A delta keeps its sample types even when nothing changed. A stack with equal counts in both
  // snapshots leaves no sample, so the list below can be empty in a valid profile.
  EXPECT_EQ(p.sampleTypes, (std::vector<ValueType>{{"threadcreate", "count"}}));
  EXPECT_TRUE(p.samples.empty());  // no thread was started in between
}

TEST_F(PprofRoutes, CmdlineJoinsTheWordsWithNul) {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The kernel ends each argument with a NUL, the last one included, while the route puts NULs
  // only between the words.
  want.pop_back();
  const auto r = get("/debug/pprof/cmdline");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(get("/debug/pprof/cmdline", "HEAD").body, "");
}

// The function must exist at an address of its own for the lookup to name it. noinline keeps it
// out of its callers, and the empty asm statement counts as a side effect, so calls to it are not
// optimized away.
__attribute__((noinline)) int lookedUp(int x) {
  asm volatile("" ::: "memory");
  return x * 2;
}

TEST_F(PprofRoutes, SymbolRouteNamesAddresses) {
  EXPECT_EQ(lookedUp(2), 4);
  // "0x", at most 16 digits and the closing NUL need 19 bytes.
  char hex[24];
  std::snprintf(hex, sizeof hex, "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&lookedUp)));
  const std::string line =
      std::string(hex) + " ombrix::cpprof::(anonymous namespace)::lookedUp(int)\n";
  struct Case {
    Reply reply;
    std::string want;
  };
  // Words are separated by plus signs, and a word that is no number or has no symbol, such as
  // junk, 0 or 0x10, adds no line. The count stays at 1 however many words are sent. In the last
  // case the 5000-digit word comes after a good one, so the good line is already in the reply and
  // the error follows it in the body, still under status 200.
  const Case cases[] = {
      {get("/debug/pprof/symbol"), "num_symbols: 1\n"},
      {get("/debug/pprof/symbol?0"), "num_symbols: 1\n"},
      {get(std::string("/debug/pprof/symbol?0x10+") + hex), "num_symbols: 1\n" + line},
      {send("POST", "/debug/pprof/symbol", "text/plain", std::string("junk+") + hex + "+0"),
       "num_symbols: 1\n" + line},
      {send("POST", "/debug/pprof/symbol", "text/plain",
            hex + std::string("+") + std::string(5000, '1')),
       "num_symbols: 1\n" + line +
           "reading request: a word is longer than the 4096-byte read buffer\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 200);
    EXPECT_EQ(c.reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(c.reply.header("X-Wrapped"), "yes");
    EXPECT_EQ(c.reply.body, c.want);
  }
}

TEST_F(PprofRoutes, ProcessorProfileAndItsBusyReply) {
  const auto r = get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"profile\"");
  const Profile p = decodeBody(r);
  // Ten million nanoseconds between samples makes 100 samples per second.
  EXPECT_EQ(p.period, 10'000'000);
  EXPECT_GE(p.durationNanos, 1'000'000'000);

  // Takes the profiler in this process, which the server shares. The handle has to live past the
  // request below, or the route would find the profiler free.
  auto held = startCpuProfile();
  ASSERT_TRUE(held);
  expectDiagnosticsError(get("/debug/pprof/profile?seconds=1"), 500,
                         "Could not enable CPU profiling: cpu profiling already in use");
}

TEST_F(PprofRoutes, TraceStreamsAClosedEventArray) {
  // Unlike the seconds of a named profile, this one may be a fraction.
  const auto r = get("/debug/pprof/trace?seconds=0.3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"trace\"");
  EXPECT_TRUE(r.body.starts_with("[\n{\"name\":\"process_name\"")) << r.body.substr(0, 100);
  // The stream has to close its array when the time is up; without the final bracket the body
  // would not be valid JSON.
  EXPECT_TRUE(r.body.ends_with("}\n]\n"));

  auto held = TraceSession::start();
  ASSERT_TRUE(held);
  expectDiagnosticsError(get("/debug/pprof/trace"), 500,
                         "Could not enable tracing: tracing is already enabled");
}

TEST_F(PprofRoutes, APeerThatLeavesEndsTheProfileAtOnce) {
  const int s = server_.connectClient();
  // 600 seconds is far beyond the two waits of about 10 seconds each, so a profiler released in
  // time can only be due to the closed connection.
  TestServer::sendAll(s, "GET /debug/pprof/profile?seconds=600 HTTP/1.1\r\nHost: t\r\n\r\n");
  // Once the server holds the profiler, close the connection under it.
  int polls = 0;
  for (; polls < kMaxPolls && !cpuProfileRunning(); ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // If the profile never started, the wait after the close would succeed at once and prove
  // nothing, so the test stops here.
  ASSERT_LT(polls, kMaxPolls);
  ::close(s);
  for (polls = 0; polls < kMaxPolls && cpuProfileRunning(); ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_LT(polls, kMaxPolls) << "the profiler was not released";
}

// The three timed requests overlap for about two seconds while a fourth thread keeps sending short
// ones. Each reply is written by one thread and read only after that thread is joined.
TEST_F(PprofRoutes, ProfileTraceAndDeltaRunTogetherUnderLoad) {
  Reply profile, trace, delta;
  std::atomic<bool> done{false};
  std::thread a([&] { profile = get("/debug/pprof/profile?seconds=2"); });
  std::thread b([&] { trace = get("/debug/pprof/trace?seconds=2"); });
  std::thread c([&] { delta = get("/debug/pprof/heap?seconds=2"); });
  std::thread load([&] {
    while (!done) EXPECT_EQ(get("/debug/pprof/cmdline").status, 200);
  });
  a.join();
  b.join();
  c.join();
  // Set only after the timed requests have finished, so that the load lasts for their whole
  // duration; the load thread can be joined only once it has seen the flag.
  done = true;
  load.join();
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(trace.status, 200);
  EXPECT_EQ(delta.status, 200);
  decodeBody(profile);
  decodeBody(delta);
  // The load's requests must show up by name in the trace, which proves that it recorded other
  // connections and not just its own.
  EXPECT_NE(trace.body.find("\"GET /debug/pprof/cmdline\""), std::string::npos);
  EXPECT_TRUE(trace.body.ends_with("]\n"));
}

// The profile names the index page links to, "profile" among them.
std::vector<std::string> indexedProfiles(const std::string& page) {
  std::vector<std::string> names;
  const std::string marker = "<a href='";
  for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
    const auto start = at + marker.size();
    const auto name = page.substr(start, page.find('?', start) - start);
    // The marker is 9 characters long, so start - 13 lies 4 characters before it, where a link in
    // a table cell has "<td>". Links elsewhere on the page are passed over, and cmdline and trace
    // are left out because their bodies are not encoded profiles.
    if (name != "cmdline" && name != "trace" && page.compare(start - 13, 4, "<td>") == 0) {
      names.push_back(name);
    }
  }
  return names;
}

// Work that leaves text on the stack while library code without frame pointers runs: what
// a server walking and sorting a large directory does. A frame walk that trusts whatever
// the frame-pointer register holds reads such text as return addresses.
void churnPathsOnTheStack(const std::atomic<bool>& done) {
  // The flag is read once per pass of 200 paths, so a join waits for the current pass to end.
  while (!done.load()) {
    char path[256];
    for (int i = 0; i < 200; ++i) {
      std::snprintf(path, sizeof path, "/proc/self/task/%d/../entry-with-a-longish-name-%04d.txt",
                    i, i);
      struct stat st;
      (void)::stat(path, &st);
      std::vector<std::string> names(64, path);
      // Gives the copies different letters, so the sort has something to order: copy 27 gets a 'b'
      // at index 27, since 27 % 26 is 1.
      for (std::size_t k = 0; k < names.size(); ++k) names[k][k % names[k].size()] = 'a' + k % 26;
      std::sort(names.begin(), names.end());
    }
  }
}

TEST_F(PprofRoutes, EveryServedProfileIsConsistentUnderLoad) {
  const auto names = indexedProfiles(get("/debug/pprof/").body);
  ASSERT_EQ(names.size(), 7u);  // the six named profiles and the processor profile
  std::vector<std::string> targets;
  for (const auto& name : names) {
    // The processor profile runs for 2 seconds so that it is still sampling while the 1-second
    // deltas wait. Seven names give 1 + 6 * 2 = 13 targets.
    targets.push_back(name == "profile" ? "profile?seconds=2" : name);
    if (name != "profile") targets.push_back(name + "?seconds=1");
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) load.emplace_back(churnPathsOnTheStack, std::cref(done));
  load.emplace_back([&] {
    while (!done.load()) EXPECT_EQ(get("/debug/pprof/coroutine?debug=2").status, 200);
  });
  // All at once: the deltas wait side by side while the processor profile samples.
  std::vector<Reply> replies(targets.size());
  // The replies are sized beforehand, so each thread writes an element of its own and the vector
  // never moves under them.
  std::vector<std::thread> fetches;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    fetches.emplace_back([&, i] { replies[i] = get("/debug/pprof/" + targets[i]); });
  }
  for (auto& t : fetches) t.join();
  done = true;
  for (auto& t : load) t.join();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(replies[i].status, 200);
    decodeBody(replies[i]);  // checks ids, references and names
  }
}

}  // namespace
}  // namespace ombrix::cpprof
