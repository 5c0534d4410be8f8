// Two roads, one reply. The share's chain serves on two in-process servers: on one as it is,
// where the connection may answer a plain file request itself without the handlers'
// coroutines (the short road), and on the other behind a wrapper that declines every such
// offer, so that every request runs the handlers' coroutines (the long road). Each request
// sequence goes to both on fresh connections; the two transcripts must be the same bytes,
// and the requests that should take the short road must have taken it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "httpshare.hpp"
#include "pkg/cpprof/pprof.hpp"
#include "pkg/fileserver/content_type.hpp"
#include "pkg/fileserver/file_server.hpp"
#include "pkg/fileserver/file_server_test_support.hpp"
#include "pkg/fileserver/sniff.hpp"
#include "pkg/httpserver/direct_reply.hpp"
#include "pkg/httpserver/http_date.hpp"
#include "pkg/httpserver/serve_mux.hpp"
#include "pkg/httpserver/sniffer.hpp"
#include "pkg/httpserver/test_server.hpp"
#include "pkg/httpserver/transport.hpp"
#include "test/support/base64.hpp"
#include "test/support/case_name.hpp"
#include "test/support/in_child.hpp"

namespace ombrix::httpshare {
namespace {

namespace fs = std::filesystem;
using fileserver::testing::kModDate;
using fileserver::testing::kModSeconds;
using fileserver::testing::ShareTree;
using httpserver::DirectReply;
using httpserver::HandlerPtr;
using httpserver::kSmallFileBody;
using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::TestServer;

// ---- the two servers ----

struct RoadCounts {
  int accepted = 0;  // offers the chain took
  int served = 0;    // requests that reached the chain's coroutine
};

// In front of the chain that may take the short road: counts what each road carried.
class CountingOffers final : public httpserver::Handler {
 public:
  explicit CountingOffers(HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    // Counted on entry, before the inner chain starts, so a client that holds the reply finds its
    // request already in the count.
    served_.fetch_add(1, std::memory_order_relaxed);
    return next_->serve(w, r);
  }
  // Passes the inner chain's answer on unchanged. A declined offer leaves accepted_ alone and the
  // request turns up in serve(); one that is taken and then handed over adds to both counters.
  bool offerDirect(const Request& r, DirectReply& reply) override {
    bool taken = next_->offerDirect(r, reply);
    if (taken) accepted_.fetch_add(1, std::memory_order_relaxed);
    return taken;
  }
  RoadCounts counts() const {
    return {accepted_.load(std::memory_order_relaxed), served_.load(std::memory_order_relaxed)};
  }

 private:
  HandlerPtr next_;
  // Atomic because the server's thread adds to the counters while the test's thread reads them.
  // Relaxed order is enough, since no other data is published through them.
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
};

// In front of the other server's chain: it declines every offer (the default), so every
// request takes the long road.
class LongRoadOnly final : public httpserver::Handler {
 public:
  explicit LongRoadOnly(HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override { return next_->serve(w, r); }

 private:
  HandlerPtr next_;
};

// Copies the detected type into a string of its own, the form the sniffer hook takes.
std::string sniffByContent(std::string_view firstBytes) {
  return std::string(fileserver::detectContentType(firstBytes));
}

// The share's chain as the service assembles it (the diagnostics routes and the file tree,
// each behind the credential gate), served by one thread on each road.
class BothRoads {
 public:
  // Builds from the inside out: the share, then the sniffer hook, the routes, and last the two
  // servers, so that no request arrives before the chain is complete. Both servers end in the same
  // mux and the same share_, so one change of the gate reaches both roads.
  explicit BothRoads(const fs::path& root) {
    auto made = NewHttpShare({0}, root.string());
    if (!made) throw std::runtime_error("cannot make the share: " + made.error().text);
    share_ = std::move(*made);
    httpserver::setContentSniffer(&sniffByContent);
    auto mux = std::make_shared<httpserver::ServeMux>();
    // The lambda keeps `this`, so the object must stay where it was built; the fixture builds it
    // in place with emplace.
    cpprof::Bind(*mux, [this](HandlerPtr next) { return share_->handlerAuth(next); });
    mux->handle(
        "/", DisableCachingAndSniffing(share_->handlerAuth(fileserver::FileServer(root.string()))));
    // The counter wraps the mux for the short road's server alone. The long road's server gets the
    // mux behind its own wrapper, so its traffic leaves these counts untouched.
    counting_ = std::make_shared<CountingOffers>(mux);
    shortRoad_.emplace(counting_, 1);
    longRoad_.emplace(std::make_shared<LongRoadOnly>(mux), 1);
  }
  HttpShare& share() { return *share_; }
  const TestServer& shortRoad() const { return *shortRoad_; }
  const TestServer& longRoad() const { return *longRoad_; }
  RoadCounts counts() const { return counting_->counts(); }

 private:
  // Members are destroyed from the last to the first, so both servers go before the counter and
  // the share their handlers use. Keep the servers declared last.
  std::unique_ptr<HttpShare> share_;
  std::shared_ptr<CountingOffers> counting_;
  std::optional<TestServer> shortRoad_;
  std::optional<TestServer> longRoad_;
};

// ---- request sequences ----

// `handedOver`: the short road takes the request, and its open finds it cannot send the file
// (an unreadable one): the long road then serves it, so both the offer and serve see it.
enum class Road { shortRoad, longRoad, handedOver, unanswered };
// `off` turns the gate off and `missing` leaves it on but presents no field. `wrong` presents the
// right user name with another password.
enum class Credentials { off, right, wrong, missing };
// `pipelined` writes the whole row in one batch before a reply is read; `oneByOne` waits for each
// reply before it sends the next request.
enum class Send { oneByOne, pipelined };
using Change = void (*)(const fs::path& root);

// One request as raw bytes, with the road it should take. In a pipelined row the changes of all
// requests run before anything is sent, so a row that needs the file in several states has to go
// one by one.
struct Ask {
  std::string request;
  Road road;
  Change before = nullptr;  // done to the tree before the request (or the batch) is sent
};

struct Row {
  std::string name;
  Credentials credentials;
  Send send;
  std::vector<Ask> asks;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// `fields` must be whole lines, each with its own CRLF, as field() makes them, because the final
// CRLF here ends the head. A caller that wants a body appends it to the result, as in get(...,
// Content-Length 5) + "hello".
std::string request(std::string_view method, std::string_view target, std::string_view fields = "",
                    std::string_view version = "HTTP/1.1") {
  return std::string(method) + " " + std::string(target) + " " + std::string(version) +
         "\r\nHost: share\r\n" + std::string(fields) + "\r\n";
}
std::string get(std::string_view target, std::string_view fields = "") {
  return request("GET", target, fields);
}
std::string head(std::string_view target, std::string_view fields = "") {
  return request("HEAD", target, fields);
}
std::string field(std::string_view name, std::string_view value) {
  return std::string(name) + ": " + std::string(value) + "\r\n";
}
// "0-9" gives "Range: bytes=0-9"; a list such as "0-4,10-14" goes through as it is. Units other
// than bytes have to be written with field().
std::string range(std::string_view spec) {
  return field("Range", "bytes=" + std::string(spec));
}

Ask shortly(std::string r, Change before = nullptr) {
  return {std::move(r), Road::shortRoad, before};
}
Ask longly(std::string r, Change before = nullptr) {
  return {std::move(r), Road::longRoad, before};
}
Ask handedOver(std::string r) {
  return {std::move(r), Road::handedOver};
}
Ask unanswered(std::string r) {
  return {std::move(r), Road::unanswered};
}

// The field a request presents under these credentials, after the gate is set for them.
std::string presentCredentials(HttpShare& share, Credentials c) {
  // The gate belongs to the share behind both servers, so this has to run before either
  // conversation starts, and it stays in force until the next row sets it.
  share.SetAuthEnable(c != Credentials::off);
  if (c == Credentials::right)
    return field("Authorization",
                 "Basic " + testsupport::base64(share.Username() + ":" + share.Password()));
  if (c == Credentials::wrong)
    return field("Authorization", "Basic " + testsupport::base64(share.Username() + ":0"));
  return "";
}

// Puts the field right after the request line, at the first CRLF, so that Host, the other fields
// and a body keep their order. An empty field leaves the request unchanged.
std::string withField(std::string r, std::string_view f) {
  return r.insert(r.find("\r\n") + 2, f);
}

// ---- transcripts ----

struct ReplyFacts {
  int status = 0;  // 0: no reply came
  std::size_t bodySize = 0;
  bool multipart = false;
};

struct Transcript {
  std::string bytes;
  std::vector<ReplyFacts> replies;
};

// The result is a view into `head`, which must outlive it. The name is matched with its exact case
// and one blank after the colon.
std::optional<std::string_view> fieldOf(std::string_view head, std::string_view name) {
  // The leading CRLF ties the name to the start of a line, so that a search for "Length" does not
  // stop inside "Content-Length".
  std::string key = "\r\n" + std::string(name) + ": ";
  std::size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Cuts the replies of one connection out of what it receives.
class ReplyReader {
 public:
  // The socket is borrowed: converse() opens it and closes it after the last read.
  explicit ReplyReader(int s) : s_(s) {}

  // The next reply, interim replies before it included; nothing when the connection ended
  // (or stayed silent for the socket's receive timeout) before it was whole.
  std::optional<std::string> next(bool toHead, ReplyFacts& facts) {
    // Offset in in_ of the head being looked at. An interim reply moves it on but stays in the
    // buffer, so a "100 Continue" is part of the returned bytes and is compared as well.
    std::size_t at = 0;
    while (true) {
      std::size_t end;
      while ((end = in_.find("\r\n\r\n", at)) == std::string::npos) {
        if (!more()) return std::nullopt;
      }
      end += 4;
      const std::string headText = in_.substr(at, end - at);  // reading on moves in_
      // "HTTP/1.1 " is nine characters, so the status digits start at offset 9, and atoi stops at
      // the blank after them. A first line too short to hold them gives -1.
      facts.status = headText.size() > 12 ? std::atoi(headText.c_str() + 9) : -1;
      if (facts.status >= 100 && facts.status < 200) {
        at = end;
        continue;
      }
      auto type = fieldOf(headText, "Content-Type");
      facts.multipart = type && type->starts_with("multipart/byteranges");
      // A reply to HEAD, or a 304, may state the length of a body that does not follow. Waiting
      // for those bytes would hang until the receive timeout and then count the reply as missing.
      auto bodyEnd = endOfBody(headText, end, toHead || facts.status == 304);
      if (!bodyEnd) return std::nullopt;
      // The size on the wire: for a chunked body it takes in the chunk size lines and line ends
      // too.
      facts.bodySize = *bodyEnd - end;
      std::string reply = in_.substr(0, *bodyEnd);
      // Removes just this reply. What arrived beyond it, such as the next pipelined reply, stays
      // for the next call.
      in_.erase(0, *bodyEnd);
      return reply;
    }
  }

  // Whatever else arrives until the server closes.
  std::string rest() {
    readToEnd();
    return std::move(in_);
  }

 private:
  // Reads one more piece into in_. An end, an error and a receive timeout all set ended_, so later
  // calls return at once instead of waiting through another timeout.
  bool more() {
    if (ended_) return false;
    char buf[65536];
    ssize_t n = ::recv(s_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void readToEnd() {
    while (more()) {
    }
  }
  // `n` counts from the start of in_, not from the start of the body, so callers pass the offset
  // where the wanted part ends.
  bool have(std::size_t n) {
    while (in_.size() < n) {
      if (!more()) return false;
    }
    return true;
  }

  // Offset in in_ just past the body. The order of the tests matters: chunked framing is tried
  // first, then a stated length, and a reply with neither runs until the connection ends.
  std::optional<std::size_t> endOfBody(std::string_view headText, std::size_t start,
                                       bool bodiless) {
    if (bodiless) return start;
    if (auto te = fieldOf(headText, "Transfer-Encoding"); te && *te == "chunked")
      return endOfChunks(start);
    if (auto length = fieldOf(headText, "Content-Length")) {
      std::size_t n = std::stoul(std::string(*length));
      if (!have(start + n)) return std::nullopt;
      return start + n;
    }
    readToEnd();  // the reply ends where the connection does
    return in_.size();
  }
  // `at` stands at a chunk's size line. For "5\r\nhello\r\n0\r\n\r\n" from offset 0, the first
  // line ends at 1 and `at` becomes 1+2+5+2 = 10; the next line ends at 11 with size 0, so `at`
  // becomes 15, the length of the whole body.
  std::optional<std::size_t> endOfChunks(std::size_t at) {
    while (true) {
      std::size_t lineEnd;
      while ((lineEnd = in_.find("\r\n", at)) == std::string::npos) {
        if (!more()) return std::nullopt;
      }
      std::size_t size = std::stoul(in_.substr(at, lineEnd - at), nullptr, 16);
      at = lineEnd + 2 + size + 2;  // a last chunk carries no trailer fields here
      if (!have(at)) return std::nullopt;
      if (size == 0) return at;
    }
  }

  int s_;
  // Bytes received but not yet handed out; offsets used in this class count from its start.
  std::string in_;
  bool ended_ = false;
};

// Sends the row's requests on one fresh connection, with the credential field, and records
// every reply, then what else the server sends until it closes.
Transcript converse(const TestServer& server, const Row& row, const fs::path& root,
                    std::string_view credentialField) {
  int s = server.connectClient();
  ReplyReader reader(s);
  Transcript t;
  // Adds one entry to t.replies for each request, answered or not, so that replies and asks share
  // their index. A missing reply also leaves a marker in the bytes, so the two roads must miss the
  // same one to agree.
  auto readAnswer = [&](const Ask& ask) {
    ReplyFacts facts;
    auto reply = reader.next(ask.request.starts_with("HEAD "), facts);
    // Facts gathered before a reply broke off are dropped, so that status 0 stands for every
    // request without a whole reply.
    t.replies.push_back(reply ? facts : ReplyFacts{});
    t.bytes += reply ? *reply : "<no reply>\n";
  };
  if (row.send == Send::pipelined) {
    std::string all;
    for (const Ask& ask : row.asks) {
      // The tree is changed while the batch is still being put together, so the server sees the
      // tree as the last change left it.
      if (ask.before) ask.before(root);
      all += withField(ask.request, credentialField);
    }
    TestServer::sendAll(s, all);
    for (const Ask& ask : row.asks) readAnswer(ask);
  } else {
    for (const Ask& ask : row.asks) {
      if (ask.before) ask.before(root);
      TestServer::sendAll(s, withField(ask.request, credentialField));
      readAnswer(ask);
    }
  }
  ::shutdown(s, SHUT_WR);
  // The write side is shut by now, so a server that was waiting for another request sees the end
  // and closes. Whatever still arrives is put behind a marker, so that stray bytes on one road
  // make the comparison fail.
  if (std::string more = reader.rest(); !more.empty()) t.bytes += "<after the replies>\n" + more;
  ::close(s);
  return t;
}

// What may differ between two servers' replies and is no fault: the date and the random
// boundary of a multipart body (replaced by one of the same length).
std::string comparable(std::string transcript) {
  // Dates go first, then each boundary. The same length is kept so that Content-Length still fits
  // the body and the offsets in a failure message hold for the real replies.
  transcript = httpserver::testing::withoutDate(std::move(transcript));
  static constexpr std::string_view kKey = "multipart/byteranges; boundary=";
  for (std::size_t at = transcript.find(kKey); at != std::string::npos;
       at = transcript.find(kKey, at + 1)) {
    std::size_t start = at + kKey.size();
    std::string boundary = transcript.substr(start, transcript.find("\r\n", start) - start);
    // An empty boundary would be found at each position, and the loop below would step on by zero
    // bytes without end.
    if (boundary.empty()) continue;
    std::string same(boundary.size(), 'B');
    // Goes through the whole transcript, since the boundary stands in the header and again between
    // the parts of the body.
    for (std::size_t b = transcript.find(boundary); b != std::string::npos;
         b = transcript.find(boundary, b + same.size()))
      transcript.replace(b, boundary.size(), same);
  }
  return transcript;
}

// Up to 240 bytes around the difference, starting 160 before it: for `at` 200 these are bytes 40
// to 279, and for `at` 100 bytes 0 to 239. CR and LF are spelled out, because a difference in line
// ends would not show otherwise.
std::string excerpt(std::string_view bytes, std::size_t at) {
  std::size_t from = at > 160 ? at - 160 : 0;
  std::string out;
  for (char c : bytes.substr(from, 240)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n    ";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

::testing::AssertionResult sameBytes(const std::string& shortRoad, const std::string& longRoad) {
  if (shortRoad == longRoad) return ::testing::AssertionSuccess();
  // The form with both ends stops at the shorter string, so when one transcript is the beginning
  // of the other, `at` is the shorter one's length.
  auto [a, b] = std::mismatch(shortRoad.begin(), shortRoad.end(), longRoad.begin(), longRoad.end());
  auto at = static_cast<std::size_t>(a - shortRoad.begin());
  return ::testing::AssertionFailure()
         << "the transcripts differ from byte " << at << " on (short road " << shortRoad.size()
         << " bytes, long road " << longRoad.size() << ")\n  short road:\n    "
         << excerpt(shortRoad, at) << "\n  long road:\n    " << excerpt(longRoad, at);
}

struct Outcome {
  Transcript shortRoad;
  Transcript longRoad;
  RoadCounts taken;  // by the short road's server during the row
};

// Runs the row on the short road's server, then on the long road's.
Outcome runOnBoth(BothRoads& roads, const Row& row, const fs::path& root) {
  // Sets the gate once for both conversations. The row's changes to the tree run again for the
  // second one, so a row that changes a file has to begin by putting it in its first state.
  std::string credentialField = presentCredentials(roads.share(), row.credentials);
  RoadCounts before = roads.counts();
  Outcome o;
  o.shortRoad = converse(roads.shortRoad(), row, root, credentialField);
  // The conversation lasts until the server closes, so the difference between the two readings
  // covers this row's requests and no others.
  RoadCounts after = roads.counts();
  o.taken = {after.accepted - before.accepted, after.served - before.served};
  o.longRoad = converse(roads.longRoad(), row, root, credentialField);
  return o;
}

::testing::AssertionResult sameTranscripts(const Outcome& o) {
  return sameBytes(comparable(o.shortRoad.bytes), comparable(o.longRoad.bytes));
}

// The short road carried the requests it should have, and only those.
::testing::AssertionResult tookRoads(const Outcome& o, const std::vector<Road>& roads) {
  // A request handed over counts on both sides. Two of them and one short request, as in the
  // unreadable row, give 3 offers taken and 2 requests served. Unanswered ones count on neither
  // side.
  auto count = [&](Road road) { return static_cast<int>(std::ranges::count(roads, road)); };
  const int offered = count(Road::shortRoad) + count(Road::handedOver);
  const int served = count(Road::longRoad) + count(Road::handedOver);
  if (o.taken.accepted == offered && o.taken.served == served) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the chain's offer took " << o.taken.accepted << " requests and its serve had "
         << o.taken.served << "; the offer should have taken " << offered << " and serve "
         << served;
}

std::vector<Road> roadsOf(const Row& row) {
  std::vector<Road> roads;
  for (const Ask& ask : row.asks) roads.push_back(ask.road);
  return roads;
}

// ---- the tree ----

constexpr std::time_t kDay = 24 * 60 * 60;

// Lines of 63 letters and a newline. Neighbouring letters are 7 apart in the alphabet and each
// line starts one step further on than the position alone would give, so a range cut one byte off
// shows as different bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\n');
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 64 != 63) s[i] = static_cast<char>('a' + (i * 7 + i / 64) % 26);
  }
  return s;
}

// The extension table of the test: its built-in rows and ".txt" as plain text, whatever
// the machine's media tables say.
void pinMediaTables() {
  // The process id keeps test processes that run side by side from writing and removing each
  // other's file.
  fs::path types =
      fs::temp_directory_path() / ("ombrix-agreement-types-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the line is on disk before the
  // table is built from it.
  std::ofstream(types) << "text/plain txt\n";
  fileserver::useMediaTablePaths({.globFiles = {}, .typeFiles = {types.string()}});
  auto txt = fileserver::typeByExtension(".txt");  // builds the table now
  fs::remove(types);
  if (txt != "text/plain; charset=utf-8") throw std::runtime_error("no type for .txt");
}

// Writes first and sets the times afterwards, since writing sets the modification time to now. The
// fixed time gives both roads the same Last-Modified, although each road's conversation writes the
// file anew.
void firstVersion(const fs::path& root) {
  std::ofstream(root / "changing.txt", std::ios::trunc) << "first\n";
  timespec times[2] = {{kModSeconds, 0}, {kModSeconds, 0}};
  ::utimensat(AT_FDCWD, (root / "changing.txt").c_str(), times, 0);
}
// Dated a day after the first version, so a request with If-Modified-Since at the first version's
// time finds the file changed and gets the body.
void secondVersion(const fs::path& root) {
  std::ofstream(root / "changing.txt", std::ios::trunc) << "the second, longer version\n";
  timespec times[2] = {{kModSeconds + kDay, 0}, {kModSeconds + kDay, 0}};
  ::utimensat(AT_FDCWD, (root / "changing.txt").c_str(), times, 0);
}

class ShortRoadAgreement : public ::testing::Test {
 protected:
  // The media table is pinned before a server exists. Directories are touched after their entries
  // are in place, because creating an entry changes the directory's modification time; the root
  // comes last for the same reason.
  ShortRoadAgreement() {
    pinMediaTables();
    tree_.file("small.txt", pattern(300));
    tree_.file("a b.txt", "a name with a blank\n");
    tree_.file("notype", "words whose name does not tell their type\n");
    tree_.file("empty.txt", "");
    // This file and the next lie on the two sides of the short road's limit: kSmallFileBody bytes
    // still fit, one more does not.
    tree_.file("exact.json", pattern(kSmallFileBody));
    tree_.file("over.json", pattern(kSmallFileBody + 1));
    tree_.file("mega.json", pattern(1 << 20));
    tree_.file("locked.txt", "not for anyone\n");
    ::chmod((tree_.root() / "locked.txt").c_str(), 0);
    tree_.dir("dir");
    tree_.file("dir/inner.txt", "inside\n");
    tree_.touch("dir");
    tree_.dir("withindex");
    tree_.file("withindex/index.html", "<p>the index</p>\n");
    tree_.touch("withindex");
    ::mkfifo((tree_.root() / "pipe").c_str(), 0644);
    tree_.touch("pipe");
    firstVersion(tree_.root());
    tree_.touch(".");
  }

  // Made on first use, not in the constructor, so that a test can first give up capabilities that
  // the servers' threads then inherit.
  BothRoads& roads() {
    if (!roads_) roads_.emplace(tree_.root());
    return *roads_;
  }

  // Declared before roads_, so that the servers are gone before the tree they serve is.
  ShareTree tree_;
  std::optional<BothRoads> roads_;
};

// ---- the table ----

std::string httpDate(std::time_t t) {
  return httpserver::formatHttpDate(t);
}

// Runs while the tests are being registered, before a fixture exists, so rows are built from
// constants and name their files by path alone.
std::vector<Row> tableRows() {
  // A day before, a day after and exactly at the files' modification time, to put each date
  // condition on both sides and on the boundary.
  const std::string before = httpDate(kModSeconds - kDay);
  const std::string after = httpDate(kModSeconds + kDay);
  const std::string exact = std::string(kModDate);
  using enum Credentials;
  using enum Send;
  // The road depends on what would be sent, not on the file's size. Of over.json, "1-" leaves
  // exactly kSmallFileBody bytes and goes short, while "0-" is one byte more and goes long. HEAD
  // sends no body, so it goes short even for mega.json. Several ranges, ranges that cannot be met
  // and malformed ones go long.
  return {
      {"small text file",
       right,
       pipelined,
       {shortly(get("/small.txt")), shortly(head("/small.txt"))}},
      {"type by sniffing", right, pipelined, {shortly(get("/notype")), shortly(head("/notype"))}},
      {"empty file", right, pipelined, {shortly(get("/empty.txt")), shortly(head("/empty.txt"))}},
      {"16 KiB", right, oneByOne, {shortly(get("/exact.json")), shortly(head("/exact.json"))}},
      {"16 KiB and one byte",
       right,
       oneByOne,
       {longly(get("/over.json")), shortly(head("/over.json"))}},
      {"1 MiB", right, oneByOne, {longly(get("/mega.json")), shortly(head("/mega.json"))}},
      {"one range",
       right,
       oneByOne,
       {shortly(get("/small.txt", range("0-9"))), shortly(get("/small.txt", range("100-199"))),
        shortly(get("/small.txt", range("-10"))), shortly(get("/small.txt", range("100-"))),
        shortly(head("/small.txt", range("5-6")))}},
      {"one range of a large file",
       right,
       oneByOne,
       {shortly(get("/mega.json", range("1000-1999"))), shortly(get("/over.json", range("1-"))),
        longly(get("/over.json", range("0-"))), longly(get("/mega.json", range("-20000"))),
        shortly(head("/mega.json", range("0-")))}},
      {"several ranges",
       right,
       oneByOne,
       {longly(get("/small.txt", range("0-4,10-14"))),
        longly(get("/small.txt", range("-5,0-0,100-120"))),
        longly(head("/small.txt", range("0-4,10-14")))}},
      {"range past the end",
       right,
       oneByOne,
       {longly(get("/small.txt", range("300-"))), longly(head("/small.txt", range("5000-6000")))}},
      {"malformed range",
       right,
       oneByOne,
       {longly(get("/small.txt", range("x-y"))), longly(get("/small.txt", range("9-2"))),
        longly(get("/small.txt", field("Range", "chars=0-4")))}},
      {"modified since",
       right,
       oneByOne,
       {shortly(get("/small.txt", field("If-Modified-Since", exact))),
        shortly(get("/small.txt", field("If-Modified-Since", before))),
        shortly(get("/small.txt", field("If-Modified-Since", after))),
        shortly(head("/small.txt", field("If-Modified-Since", exact)))}},
      {"unmodified since",
       right,
       oneByOne,
       {shortly(get("/small.txt", field("If-Unmodified-Since", before))),
        shortly(head("/small.txt", field("If-Unmodified-Since", before))),
        shortly(get("/small.txt", field("If-Unmodified-Since", after)))}},
      {"none match",
       right,
       oneByOne,
       {shortly(get("/small.txt", field("If-None-Match", "*"))),
        shortly(head("/small.txt", field("If-None-Match", "*"))),
        shortly(get("/small.txt", field("If-None-Match", "\"v1\"")))}},
      {"if range",
       right,
       oneByOne,
       {shortly(get("/small.txt", range("0-9") + field("If-Range", exact))),
        shortly(get("/small.txt", range("0-9") + field("If-Range", before))),
        shortly(get("/small.txt", range("0-9") + field("If-Range", "\"v1\"")))}},
      {"HTTP 1.0",
       right,
       oneByOne,
       {shortly(request("GET", "/small.txt", "", "HTTP/1.0")), unanswered(get("/small.txt"))}},
      {"HTTP 1.0 kept alive",
       right,
       oneByOne,
       {shortly(request("GET", "/small.txt", field("Connection", "keep-alive"), "HTTP/1.0")),
        shortly(request("HEAD", "/small.txt", field("Connection", "keep-alive"), "HTTP/1.0")),
        shortly(get("/small.txt"))}},
      {"connection close",
       right,
       pipelined,
       {shortly(get("/small.txt", field("Connection", "close"))), unanswered(get("/small.txt"))}},
      {"directories",
       right,
       oneByOne,
       {longly(get("/dir")), longly(get("/dir/")), longly(head("/dir/")),
        longly(get("/withindex/")), longly(get("/withindex/index.html")),
        longly(get("/index.html"))}},
      {"missing and odd paths",
       right,
       oneByOne,
       {longly(get("/missing.txt")), longly(head("/missing.txt")), longly(get("/small.txt/")),
        longly(get("/dir/../small.txt")), longly(get("//small.txt")),
        longly(get("/dir/./inner.txt"))}},
      {"escaped path and query",
       right,
       oneByOne,
       {shortly(get("/sm%61ll.txt")), shortly(get("/a%20b.txt")), shortly(get("/small.txt?x=1&y")),
        shortly(head("/dir/inner.txt?"))}},
      {"not a regular file", right, oneByOne, {longly(get("/pipe")), longly(head("/pipe"))}},
      {"no credentials",
       missing,
       oneByOne,
       {longly(get("/small.txt")), longly(head("/small.txt"))}},
      {"wrong credentials",
       wrong,
       oneByOne,
       {longly(get("/small.txt")), longly(head("/small.txt"))}},
      {"credentials off",
       off,
       pipelined,
       {shortly(get("/small.txt")), shortly(head("/small.txt", range("0-1"))),
        shortly(get("/notype"))}},
      {"other methods",
       right,
       oneByOne,
       {longly(request("POST", "/small.txt")), longly(request("OPTIONS", "/small.txt")),
        longly(request("POST", "/small.txt", field("Content-Length", "3")) + "abc")}},
      {"request with a body",
       right,
       oneByOne,
       {longly(get("/small.txt", field("Content-Length", "5")) + "hello"),
        shortly(get("/small.txt"))}},
      {"expect continue",
       right,
       oneByOne,
       {shortly(get("/small.txt", field("Expect", "100-continue"))), shortly(get("/small.txt")),
        longly(get("/small.txt", field("Expect", "100-continue") + field("Content-Length", "2")) +
               "ab")}},
      {"diagnostics",
       right,
       oneByOne,
       {longly(get("/debug/pprof/cmdline")), shortly(get("/small.txt"))}},
      {"file changes between requests",
       right,
       oneByOne,
       {shortly(get("/changing.txt"), firstVersion), shortly(get("/changing.txt"), secondVersion),
        shortly(get("/changing.txt", field("If-Modified-Since", exact))),
        shortly(head("/changing.txt"), firstVersion),
        shortly(get("/changing.txt", range("2-")), secondVersion)}},
      {"pipelined mix",
       right,
       pipelined,
       {shortly(get("/small.txt")), longly(get("/missing.txt")),
        shortly(get("/small.txt", range("3-8"))), longly(get("/mega.json")),
        shortly(head("/mega.json")), longly(get("/dir/")),
        shortly(get("/small.txt", field("If-None-Match", "*"))), shortly(get("/notype")),
        shortly(get("/exact.json"))}},
  };
}

class ShortRoadRows : public ShortRoadAgreement, public ::testing::WithParamInterface<Row> {};

TEST_P(ShortRoadRows, BothRoadsSendTheSameBytes) {
  const Row& row = GetParam();
  Outcome o = runOnBoth(roads(), row, tree_.root());
  EXPECT_TRUE(sameTranscripts(o));
  EXPECT_TRUE(tookRoads(o, roadsOf(row)));
  for (std::size_t i = 0; i < row.asks.size(); ++i) {
    // Checked against the long road's replies: without this, two servers that both failed to
    // answer would count as agreeing.
    EXPECT_EQ(o.longRoad.replies[i].status != 0, row.asks[i].road != Road::unanswered)
        << "request " << i << " of the row";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ShortRoadRows, ::testing::ValuesIn(tableRows()),
                         testsupport::namedBy(&Row::name));

// ---- an unreadable file ----

// Root reads every file whatever its mode; a thread that gives up the two capabilities that
// pass over file modes cannot, and the threads it starts inherit that. Restored on leaving.
class WithoutModeOverride {
 public:
  // For a user other than root there is nothing to give up. When a call fails, lowered_ stays
  // false and the destructor leaves the thread alone.
  WithoutModeOverride() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Clears the effective set and leaves the permitted set, which is what lets the destructor
    // raise both again. Their numbers are below 32, so both bits lie in the first of the two
    // structs that version 3 uses.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutModeOverride() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Process id 0 means the calling thread, so the destructor has to run on the thread that ran the
  // constructor.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

TEST_F(ShortRoadAgreement, UnreadableFileIsForbiddenOnBothRoads) {
  WithoutModeOverride lowered;
  // Tries the file itself instead of trusting the capability calls. If it still opens, the test
  // would prove nothing: it is skipped on a developer's machine but fails under CI, where the gap
  // should be noticed.
  int fd = ::open((tree_.root() / "locked.txt").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    if (testsupport::underCi()) FAIL() << "this process reads files of mode 000";
    GTEST_SKIP() << "this process reads files of mode 000";
  }
  Row row{"unreadable",
          Credentials::right,
          Send::oneByOne,
          {handedOver(get("/locked.txt")), handedOver(head("/locked.txt")),
           shortly(get("/small.txt"))}};
  Outcome o = runOnBoth(roads(), row, tree_.root());
  EXPECT_TRUE(sameTranscripts(o));
  EXPECT_TRUE(tookRoads(o, roadsOf(row)));
  // Equal transcripts could both hold a wrong reply, so the status is pinned on one road, and the
  // comparison above carries it to the other.
  EXPECT_EQ(o.longRoad.replies[0].status, 403);
}

// ---- the random sweep ----

struct SweepFile {
  std::string_view target;
  // Used to aim ranges inside, at and past the end of the file; targets without file content have
  // 0.
  std::int64_t size;
  // A regular file the short road sends: one whose extension gives its type, or so small that
  // the read of its start for sniffing holds it whole.
  bool shortRoadFile;
};

// The sizes repeat what the fixture's constructor writes, so a change there has to be made here
// too.
constexpr SweepFile kSweepFiles[] = {
    {"/small.txt", 300, true},
    {"/notype", 42, true},
    {"/empty.txt", 0, true},
    {"/exact.json", kSmallFileBody, true},
    {"/over.json", kSmallFileBody + 1, true},
    {"/mega.json", 1 << 20, true},
    {"/dir/", 0, false},
    {"/missing.txt", 0, false},
};

// Draws connections from a single generator, so the seed settles the whole sweep. Adding, removing
// or reordering a pick changes what an earlier seed produces.
class Sweep {
 public:
  explicit Sweep(std::uint64_t seed) : random_(seed) {}

  // A connection's requests, and for each whether it may take the short road at all
  // (what its reply then says decides the rest).
  Row connection(std::vector<bool>& eligible) {
    // Repeated entries are weights: four of the six draws pass the gate, so most connections get
    // as far as the files.
    static constexpr Credentials kCredentials[] = {Credentials::off,   Credentials::off,
                                                   Credentials::right, Credentials::right,
                                                   Credentials::wrong, Credentials::missing};
    Row row{"sweep", kCredentials[pick(6)], pick(2) ? Send::pipelined : Send::oneByOne, {}};
    bool passes = row.credentials == Credentials::off || row.credentials == Credentials::right;
    std::size_t n = 1 + pick(6);
    for (std::size_t i = 0; i < n; ++i) {
      const SweepFile& file = kSweepFiles[pick(std::size(kSweepFiles))];
      auto [version, connectionField, closes] = versionAndConnection();
      std::string fields = rangeField(file.size) + conditionalFields() + connectionField;
      // The road given here is a placeholder. The sweep works out the expected road from the reply
      // and does not read this one.
      row.asks.push_back(longly(request(pick(2) ? "GET" : "HEAD", file.target, fields, version)));
      eligible.push_back(passes && file.shortRoadFile);
      // Nothing is queued behind a request that ends the connection, so a request without a reply
      // is not part of the plan here.
      if (closes) break;
    }
    return row;
  }

 private:
  // Uniform over 0 to n-1. `n` must be at least 1, since n - 1 would wrap round for 0.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  // Both ends are included, and a negative bound counts as 0, so that upTo(size - 1) also works
  // for an empty file.
  std::int64_t upTo(std::int64_t n) {
    return std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(n, 0))(random_);
  }

  // One valid range spec in one of three forms. The first starts inside the file and may run past
  // its end or past the short road's limit. The second asks for the last 1 to size + 11 bytes, so
  // for a file of 300 up to "-311", more than there is. The third is open-ended.
  std::string oneRange(std::int64_t size) {
    switch (pick(3)) {
      case 0: {
        std::int64_t start = upTo(size - 1);
        return std::to_string(start) + "-" + std::to_string(start + upTo(2 * kSmallFileBody));
      }
      case 1:
        return "-" + std::to_string(1 + upTo(size + 10));
      default:
        return std::to_string(upTo(size - 1)) + "-";
    }
  }
  // Of ten draws, four send no range, three send one, and one each sends two or three ranges, a
  // start past the end (301 to 401 for a file of 300) and a malformed field.
  std::string rangeField(std::int64_t size) {
    static constexpr std::string_view kMalformed[] = {
        "bytes=x-y", "bytes=9-2", "bytes=", "chars=0-4", "bytes=--3", "bytes=0-1,"};
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return "";
      case 4:
      case 5:
      case 6:
        return range(oneRange(size));
      case 7:
        return range(oneRange(size) + "," + oneRange(size) + (pick(2) ? "," + oneRange(size) : ""));
      case 8:
        return range(std::to_string(size + 1 + upTo(100)) + "-");
      default:
        return field("Range", kMalformed[pick(std::size(kMalformed))]);
    }
  }
  // HTTP dates count whole seconds, so one second to either side is the nearest miss. The exact
  // time stands twice to be drawn more often.
  std::string someDate() {
    static constexpr std::time_t kOffsets[] = {-kDay, -1, 0, 0, 1, kDay};
    return httpDate(kModSeconds + kOffsets[pick(std::size(kOffsets))]);
  }
  // Each condition is drawn on its own, so several can meet in one request and If-Range can come
  // without a Range.
  std::string conditionalFields() {
    std::string f;
    if (pick(6) == 0) f += field("If-Modified-Since", someDate());
    if (pick(6) == 0) f += field("If-Unmodified-Since", someDate());
    if (pick(8) == 0) f += field("If-None-Match", pick(2) ? "*" : "\"v1\"");
    if (pick(4) == 0) f += field("If-Range", pick(4) ? someDate() : "\"v1\"");
    return f;
  }
  struct Framing {
    std::string_view version;
    std::string connection;
    bool closes;
  };
  // A quarter of the requests are HTTP/1.0, where the connection closes unless keep-alive is asked
  // for, as two in three of them do. In HTTP/1.1 it stays open unless "close" is sent, one time in
  // eight.
  Framing versionAndConnection() {
    if (pick(4) == 0) {
      bool kept = pick(3) != 0;
      return {"HTTP/1.0", kept ? field("Connection", "keep-alive") : "", !kept};
    }
    switch (pick(8)) {
      case 0:
        return {"HTTP/1.1", field("Connection", "close"), true};
      case 1:
        return {"HTTP/1.1", field("Connection", "keep-alive"), false};
      default:
        return {"HTTP/1.1", "", false};
    }
  }

  std::mt19937_64 random_;
};

// The road a reply should have come by: the short one for a whole file, one range of it or
// a reply of no body, when the body is small or the request is HEAD.
Road expectedRoad(bool eligible, const ReplyFacts& reply) {
  // Such a request counts neither as offered nor as served in tookRoads().
  if (reply.status == 0) return Road::unanswered;
  bool fileReply =
      reply.status == 200 || reply.status == 206 || reply.status == 304 || reply.status == 412;
  // The reader reports size 0 for HEAD and 304, so these fit whatever the file's size. A GET of
  // mega.json with "1000-1999" has 1000 bytes and goes short; the whole file goes long.
  bool fits = reply.bodySize <= static_cast<std::size_t>(kSmallFileBody) && !reply.multipart;
  return eligible && fileReply && fits ? Road::shortRoad : Road::longRoad;
}

// A seed from the environment repeats an earlier sweep; without one each run draws a new seed.
std::uint64_t sweepSeed() {
  if (const char* given = std::getenv("OMBRIX_AGREEMENT_SEED")) return std::stoull(given);
  return std::random_device{}();
}

// Every connection's transcripts must agree; the first that do not end the sweep. The roads
// taken are checked on every connection too, and the first miss is told at the end.
TEST_F(ShortRoadAgreement, RandomRequestsAgree) {
  const std::uint64_t seed = sweepSeed();
  // Adds the seed to each failure reported in this test, which is what makes a random failure
  // repeatable.
  SCOPED_TRACE("seed " + std::to_string(seed) + " (OMBRIX_AGREEMENT_SEED=" + std::to_string(seed) +
               " repeats this sweep)");
  Sweep sweep(seed);
  int requests = 0, connections = 0, shortOnes = 0, roadMisses = 0;
  std::string firstMiss;
  // Checked between connections, and a connection carries up to six requests, so the total can end
  // at up to 3005.
  while (requests < 3000) {
    std::vector<bool> eligible;
    Row row = sweep.connection(eligible);
    Outcome o = runOnBoth(roads(), row, tree_.root());
    // From here to the end of the loop body this name hides the fixture's roads(), so the call
    // above has to stay in front of it.
    std::vector<Road> roads;
    for (std::size_t i = 0; i < row.asks.size(); ++i)
      roads.push_back(expectedRoad(eligible[i], o.longRoad.replies[i]));
    std::string context = "connection " + std::to_string(connections) + " (" +
                          (row.send == Send::pipelined ? "pipelined" : "one by one") +
                          "), its requests:\n";
    for (const Ask& ask : row.asks) context += ask.request;
    if (auto same = sameTranscripts(o); !same) {
      ADD_FAILURE() << same.message() << "\n" << context;
      break;
    }
    // The counter goes up on a miss alone, because && stops before it when the roads were right,
    // and the text is kept for the first miss.
    if (auto taken = tookRoads(o, roads); !taken && roadMisses++ == 0)
      firstMiss = std::string(taken.message()) + "\n" + context;
    requests += static_cast<int>(row.asks.size());
    shortOnes += static_cast<int>(std::ranges::count(roads, Road::shortRoad));
    ++connections;
  }
  // Shows how much of the sweep was meant for the short road; the number is printed, not checked.
  std::printf("%d requests on %d connections, %d of them for the short road\n", requests,
              connections, shortOnes);
  EXPECT_EQ(roadMisses, 0) << "connections whose requests took other roads; the first:\n"
                           << firstMiss;
}

}  // namespace
}  // namespace ombrix::httpshare
