#include "conn.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <charconv>
#include <cstring>
#include <utility>

#include "buffer_pool.hpp"
#include "error_log.hpp"
#include "file_io.hpp"
#include "reply_head.hpp"
#include "reply_plan.hpp"
#include "request_body.hpp"
#include "response_writer.hpp"
#include "stack_dump.hpp"
#include "status_text.hpp"
#include "string_room.hpp"
#include "tasks.hpp"

namespace ombrix::httpserver {

SparePool<std::unique_ptr<Conn::Direct>>& Conn::spareDirects() {
  thread_local SparePool<std::unique_ptr<Direct>> pool;
  return pool;
}

struct Conn::Direct {
  // Owns the connection while an operation is in flight.
  std::unique_ptr<Conn> self;
  enum class Stage { open, read, send } stage = Stage::open;
  int fd = -1;
  int sendFlags = 0;
  bool keep = false;         // the connection carries another request once it is out
  std::size_t headSize = 0;  // the reply head in the output buffer
  std::size_t sent = 0;
  // The bytes read from the file: where, how many, how many so far. They hold the body
  // from `bodySkip` on.
  std::int64_t readOffset = 0, readLength = 0, got = 0;
  std::int64_t bodySkip = 0, bodyLength = 0;
  // A type to sniff from the first `sniffWindow` bytes read goes into the head at `typeAt`.
  DirectReply::Sniffer sniff = nullptr;
  std::size_t sniffWindow = 0;
  std::size_t typeAt = 0;
  DirectFileFacts facts;
};

namespace {

// The request's cancellation signal: the peer has gone while the handler runs.
class PeerGone final : public CancelSignal {
 public:
  PeerGone(Transport& t, const RequestBody& body) : transport_(t), body_(body) {}
  bool fired() const override { return transport_.peerGone(); }
  asio::awaitable<void> wait() override {
    return transport_.waitPeerGone(body_.ended() && transport_.buffered() == 0);
  }

 private:
  Transport& transport_;
  const RequestBody& body_;
};

// The thread's request for the short road's parse: its texts keep their room from one
// request to the next, so that a usual head is parsed without an allocation. A request
// parsed while the spare is in use (none is, today) gets one of its own.
class SpareRequest {
 public:
  SpareRequest() {
    if (!inUse) {
      inUse = true;
      req_ = &spare();
    } else {
      req_ = &own_.emplace();
    }
  }
  ~SpareRequest() {
    if (own_) return;
    req_->reset();
    inUse = false;
  }
  SpareRequest(const SpareRequest&) = delete;
  SpareRequest& operator=(const SpareRequest&) = delete;
  Request& get() { return *req_; }

 private:
  static Request& spare() {
    thread_local Request request;
    return request;
  }
  static thread_local bool inUse;
  Request* req_;
  std::optional<Request> own_;
};

thread_local bool SpareRequest::inUse = false;

// What the response writer would know of this reply when it composes the head: the same
// facts make the same framing decision. Nothing for a Content-Length that is no count.
std::optional<ReplyFacts> directReplyFacts(const Request& req, const Framing& f,
                                           const DirectReply& reply) {
  const KnownFields& known = reply.known();
  ReplyFacts facts;
  facts.http11 = req.atLeast(1, 1);
  facts.isHead = req.method == std::string_view("HEAD");
  facts.wantsClose = f.wantsClose;
  facts.wants10KeepAlive = f.wants10KeepAlive;
  facts.status = reply.status();
  // The writer composes a body's head when the body is sent, any other when the handler
  // has returned.
  facts.handlerDone =
      facts.isHead || !bodyAllowedForStatus(facts.status) || reply.bodyLength() == 0;
  if (known.contentLength) {
    if (reply.contentLength() < 0) return std::nullopt;
    facts.declaredLength = reply.contentLength();
    facts.hasContentLength = true;
    facts.contentLength = *known.contentLength;
  }
  facts.hasTrailer = known.trailer;
  facts.transferEncoding = known.transferEncoding.value_or(std::string_view{});
  facts.hasConnection = known.connection.has_value();
  facts.connection = known.connection.value_or(std::string_view{});
  return facts;
}

// Leaves out the fields the framing drops, where the reply has them.
void dropLeftOutFields(DirectReply& reply, const ReplyPlan& plan) {
  const KnownFields& known = reply.known();
  if (plan.dropContentLength && known.contentLength) reply.del("Content-Length");
  if (plan.dropTransferEncoding && known.transferEncoding) reply.del("Transfer-Encoding");
  if (plan.dropContentType && known.contentType) reply.del("Content-Type");
  if (plan.dropConnection && known.connection) reply.del("Connection");
}

// The next pipelined request, posted by the long road.
struct NextRequest {
  std::unique_ptr<Conn> conn;
  void operator()() { Conn::resume(std::move(conn)); }
};

}  // namespace

constexpr std::string_view kTaskPrefix = "connection ";

Conn::Conn(std::unique_ptr<Transport> transport, Handler& handler, std::string_view peer)
    : transport_(std::move(transport)),
      handler_(handler),
      task_(std::string(kTaskPrefix).append(peer)) {
  if (auto* o = serverObserver()) o->connectionOpened(task_.id, remote());
}

std::string_view Conn::remote() const {
  return std::string_view(task_.name).substr(kTaskPrefix.size());
}

Conn::~Conn() {
  if (auto* o = serverObserver()) o->connectionClosed(task_.id);
}

// The engine's wait holds the idle connection: no coroutine frame and no buffer stays alive
// between requests, only the connection object itself.
void Conn::awaitRequest(std::unique_ptr<Conn> conn) {
  Conn& c = *conn;
  c.task_.setState(TaskState::waitingForRequest);
  c.transport_->releaseBuffers();
  Transport::Waiter* waiter = conn.release();
  c.transport_->onReadable(std::unique_ptr<Transport::Waiter>(waiter));
}

void Conn::wake(std::unique_ptr<Transport::Waiter> self, bool readable) {
  std::unique_ptr<Conn> conn(static_cast<Conn*>(self.release()));
  if (!readable) return;  // the connection closes with its object
  if (auto* o = serverObserver()) {
    // The wait began when the state was set.
    std::chrono::steady_clock::time_point since(
        std::chrono::steady_clock::duration(task_.since.load(std::memory_order_relaxed)));
    o->waited(id(), "waiting for a request", since, std::chrono::steady_clock::now());
  }
  resume(std::move(conn));
}

void Conn::resume(std::unique_ptr<Conn> conn) {
  DirectEnd end = conn->tryShortRoad();
  if (end == DirectEnd::pending) {
    Direct& d = *conn->direct_;
    d.self = std::move(conn);
    return;
  }
  proceed(std::move(conn), end);
}

void Conn::proceed(std::unique_ptr<Conn> conn, DirectEnd end) {
  for (;;) {
    if (end != DirectEnd::pending && conn->direct_) spareDirects().give(std::move(conn->direct_));
    switch (end) {
      case DirectEnd::pending: {
        Direct& d = *conn->direct_;
        d.self = std::move(conn);
        return;
      }
      case DirectEnd::close:
        return;
      case DirectEnd::longRoad: {
        // The long road reads the request from its first byte.
        conn->transport_->unconsume(std::exchange(conn->requestBytes_, 0u));
        auto executor = conn->transport_->executor();
        asio::co_spawn(executor, serveLongRoad(std::move(conn)), asio::detached);
        return;
      }
      case DirectEnd::keep:
        if (conn->transport_->buffered() == 0) {
          awaitRequest(std::move(conn));
          return;
        }
        end = conn->tryShortRoad();
        break;
    }
  }
}

Conn::DirectEnd Conn::tryShortRoad() {
  // The short road reads no clock for its states: its parse and offer take microseconds,
  // and the reply's Date reads it once.
  task_.markState(TaskState::readingRequest);
  transport_->takeBuffers();
  requestBytes_ = 0;
  // A trace follows every request, which the long road reports.
  if (serverObserver()) return DirectEnd::longRoad;
  SpareRequest spare;
  Request& req = spare.get();
  parser_.reset(lastWasPost_);
  std::size_t taken = 0;
  RequestParser::Step step = feedBuffered(req, taken);
  requestBytes_ = static_cast<std::uint32_t>(taken);  // one feed of the input buffer
  if (step != RequestParser::Step::complete) return DirectEnd::longRoad;
  return startDirect(req);
}

Conn::DirectEnd Conn::startDirect(const Request& req) {
  const Framing& f = parser_.framing();
  std::string_view method = req.method;
  if (f.contentLength != 0 || f.chunked || f.expectContinue || f.expectationFailed || f.isPreface ||
      (method != "GET" && method != "HEAD"))
    return DirectEnd::longRoad;
  task_.markState(TaskState::serving);
  if (!direct_) direct_ = spareDirects().take();
  if (!direct_) direct_ = std::make_unique<Direct>();
  DirectReply reply;
  if (!handler_.offerDirect(req, reply) || !composeDirectHead(req, reply)) {
    transport_->out().clear();
    return DirectEnd::longRoad;
  }
  // The open reads the path from behind the head, where nothing moves until it is done.
  std::string& out = transport_->out();
  direct_->headSize = out.size();
  out.append(reply.path());
  out.push_back('\0');
  direct_->stage = Direct::Stage::open;
  std::optional<int> opened =
      transport_->startOpen(out.data() + direct_->headSize, reply.openFlags(), *this);
  if (!opened) return DirectEnd::pending;
  return advanceDirect(*opened);
}

bool Conn::composeDirectHead(const Request& req, DirectReply& reply) {
  const bool isHead = req.method == std::string_view("HEAD");
  const int status = reply.status();
  const bool withBody = !isHead && bodyAllowedForStatus(status) && reply.bodyLength() > 0;
  const std::optional<ReplyFacts> facts = directReplyFacts(req, parser_.framing(), reply);
  if (!facts) return false;
  const ReplyPlan plan = planReply(*facts);
  // A reply that needs the writer's care takes the long road.
  if (plan.discardFirst || plan.lengthConflict || plan.framing == BodyFraming::chunked ||
      plan.framing == BodyFraming::untilClose)
    return false;
  dropLeftOutFields(reply, plan);
  char digits[24];
  std::string_view autoLength;
  // A length the server adds is one of a reply whose status allows a body.
  if (plan.autoLength && !reply.known().contentLength) {
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, plan.contentLength);
    (void)ec;
    autoLength = std::string_view(digits, end);
  }
  const std::size_t typeAt = appendReplyHead(
      transport_->out(), {.http11 = facts->http11,
                          .status = status,
                          .fields = reply.namedFields(),
                          .lines = reply.blockLines(),
                          .fieldKeys = reply.namedKeys(),
                          .checkNames = false,
                          .hasDate = reply.known().date,
                          .autoLength = autoLength,
                          .sniffedType = {},
                          .connection = plan.connection,
                          .chunked = false,
                          .fieldBytes = reply.namedBytes(),
                          .marked = reply.sniffer() ? DirectReply::typeToSniff().data() : nullptr});
  // A type to sniff goes where the reply's Content-Type for it was written.
  if (reply.sniffer() && typeAt == std::string::npos) return false;
  direct_->bodyLength = withBody ? reply.bodyLength() : 0;
  direct_->keep = mayKeepConnection(plan, isHead, status, false, direct_->bodyLength);
  // The last bytes before a close wait for it, so that the end of the stream leaves with them.
  direct_->sendFlags = plan.closeAfter ? MSG_MORE : 0;
  planFileRead(reply, typeAt);
  return true;
}

void Conn::planFileRead(const DirectReply& reply, std::size_t typeAt) {
  direct_->got = 0;
  direct_->sent = 0;
  direct_->fd = -1;
  direct_->facts = reply.facts();
  direct_->sniff = reply.sniffer();
  if (!direct_->sniff) {
    direct_->readOffset = reply.bodyOffset();
    direct_->readLength = direct_->bodyLength;
    direct_->bodySkip = 0;
    return;
  }
  // The file's start is read; the body is in it, and the type is told from it.
  direct_->readOffset = 0;
  direct_->readLength = reply.sniffRead();
  direct_->bodySkip = reply.bodyOffset();
  direct_->sniffWindow = reply.sniffWindow();
  direct_->typeAt = typeAt;
}

Conn::DirectEnd Conn::advanceDirect(int result) {
  for (;;) {
    DirectStep step;
    switch (direct_->stage) {
      case Direct::Stage::open:
        step = afterOpen(result);
        break;
      case Direct::Stage::read:
        step = afterRead(result);
        break;
      case Direct::Stage::send:
        step = afterSend(result);
        break;
    }
    if (step.end) return *step.end;
    if (!step.next) return DirectEnd::pending;
    result = *step.next;
  }
}

Conn::DirectStep Conn::afterOpen(int result) {
  if (!openedAsPlanned(result)) return DirectStep::ended(giveUpDirect());
  transport_->out().resize(direct_->headSize);
  if (direct_->readLength == 0) {
    closeDirectFile();
    direct_->stage = Direct::Stage::send;
    return DirectStep::then(sendReply());
  }
  direct_->stage = Direct::Stage::read;
  appendRoom(transport_->out(), static_cast<std::size_t>(direct_->readLength));
  return DirectStep::then(readBody());
}

Conn::DirectStep Conn::afterRead(int result) {
  if (result == -EINTR || result == -EAGAIN) return DirectStep::then(readBody());
  if (result < 0) {
    // Nothing of the reply goes out: the connection ends.
    closeDirectFile();
    transport_->out().clear();
    return DirectStep::ended(DirectEnd::close);
  }
  direct_->got += result;
  if (result > 0 && direct_->got < direct_->readLength) return DirectStep::then(readBody());
  closeDirectFile();
  if (!placeBody()) {
    // The file shrank: what was read goes out, then the connection ends.
    direct_->keep = false;
    direct_->sendFlags = 0;
  }
  direct_->stage = Direct::Stage::send;
  return DirectStep::then(sendReply());
}

Conn::DirectStep Conn::afterSend(int result) {
  if (result == -EINTR || result == -EAGAIN) return DirectStep::then(sendReply());
  std::string& out = transport_->out();
  if (result <= 0) {
    out.clear();
    return DirectStep::ended(DirectEnd::close);
  }
  direct_->sent += static_cast<std::size_t>(result);
  if (direct_->sent < out.size()) return DirectStep::then(sendReply());
  out.clear();
  lastWasPost_ = false;
  return DirectStep::ended(direct_->keep ? DirectEnd::keep : DirectEnd::close);
}

bool Conn::openedAsPlanned(int openResult) {
  if (openResult < 0) return false;
  direct_->fd = openResult;
  struct stat status;
  if (::fstat(openResult, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return DirectFileFacts{.size = status.st_size,
                         .modSeconds = status.st_mtim.tv_sec,
                         .modNanos = status.st_mtim.tv_nsec} == direct_->facts;
}

std::optional<int> Conn::readBody() {
  const auto done = static_cast<std::size_t>(direct_->got);
  std::span<char> room(transport_->out().data() + direct_->headSize + done,
                       static_cast<std::size_t>(direct_->readLength) - done);
  return transport_->startRead(direct_->fd, room, direct_->readOffset + direct_->got, *this);
}

bool Conn::placeBody() {
  std::string& out = transport_->out();
  std::size_t head = direct_->headSize;
  const auto got = static_cast<std::size_t>(direct_->got);
  if (direct_->sniff) {
    std::string_view fileStart(out.data() + head, std::min(got, direct_->sniffWindow));
    std::string_view type = direct_->sniff(fileStart);
    out.insert(direct_->typeAt, type);
    head += type.size();
  }
  // The body is the part of what was read from bodySkip on; a file that shrank holds less.
  const std::int64_t available =
      std::clamp<std::int64_t>(direct_->got - direct_->bodySkip, 0, direct_->bodyLength);
  const auto kept = static_cast<std::size_t>(available);
  if (direct_->bodySkip > 0 && kept > 0)
    std::memmove(out.data() + head, out.data() + head + direct_->bodySkip, kept);
  out.resize(head + kept);
  return available == direct_->bodyLength;
}

std::optional<int> Conn::sendReply() {
  return transport_->startSend(direct_->sent, direct_->sendFlags, *this);
}

void Conn::closeDirectFile() {
  if (direct_->fd >= 0) closeFileSoon(std::exchange(direct_->fd, -1));
}

Conn::DirectEnd Conn::giveUpDirect() {
  closeDirectFile();
  transport_->out().clear();
  return DirectEnd::longRoad;
}

void Conn::operationDone(int result) {
  // The connection stays its own owner while the next operation is in flight.
  DirectEnd end = advanceDirect(result);
  if (end != DirectEnd::pending) proceed(std::move(direct_->self), end);
}

void Conn::abandoned() {
  // The thread's loop has ended: the connection goes with it.
  std::unique_ptr<Conn> self = std::move(direct_->self);
  closeDirectFile();
}

// Serves one request the long road. A request whose bytes are here already goes to the
// short road's door again, from the thread's next turn: pipelined requests that each end
// without a wait would otherwise nest one call in the next.
asio::awaitable<void> Conn::serveLongRoad(std::unique_ptr<Conn> conn) {
  bool open = co_await conn->serveOne();
  if (!open) co_return;
  if (conn->transport_->buffered() == 0) {
    awaitRequest(std::move(conn));
    co_return;
  }
  auto executor = conn->transport_->executor();
  asio::post(executor, NextRequest{std::move(conn)});
}

asio::awaitable<bool> Conn::serveOne() {
  auto start = std::chrono::steady_clock::now();
  task_.setState(TaskState::readingRequest);
  Request req;
  parser_.reset(lastWasPost_);
  transport_->takeBuffers();
  // A head that is here whole is parsed without a wait, and without a coroutine to wait in.
  std::size_t taken = 0;
  RequestParser::Step step = feedBuffered(req, taken);
  if (step != RequestParser::Step::complete) {
    ReadOutcome outcome = co_await readRest(req, taken, step);
    if (outcome != ReadOutcome::request) co_return false;
  }

  const Framing& f = parser_.framing();
  lastWasPost_ = req.method == std::string_view("POST");
  RequestBody body(*transport_, f);
  PeerGone cancel(*transport_, body);
  transport_->resetPeerWatch();
  req.remoteAddr = remote();
  req.body = &body;
  req.cancel = &cancel;

  ResponseWriter w(*transport_, body, f, req);
  task_.setState(TaskState::serving);
  if (f.expectationFailed) {
    w.header().set("Connection", "close");
    w.writeHeader(status::kExpectationFailed);
    co_await w.finish();
    co_return false;
  }
  if (req.method == std::string_view("OPTIONS") && req.requestUri == std::string_view("*")) {
    co_await answerOptionsStar(body, w);
  } else {
    std::string failure;
    try {
      co_await handler_.serve(w, req);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) {
      co_await reportFailure(failure);
      co_return false;
    }
  }
  bool keep = co_await w.finish();
  if (auto* o = serverObserver())
    o->requestServed(task_.id, req.method, req.url.path, w.status(), w.bytesWritten(), start,
                     std::chrono::steady_clock::now());
  if (!keep) {
    // A body left unread would make the kernel reset the connection under the reply.
    if (w.bodyLimitHit() || (!body.ended() && !transport_->sawEnd())) co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Conn::reportFailure(const std::string& failure) {
  logLine("http: panic serving " + std::string(remote()) + ": " + failure + "\n" +
          stackDump(kMaxStackDump));
  co_await transport_->writeOut();
}

asio::awaitable<void> Conn::answerOptionsStar(RequestBody& body, ResponseWriter& w) {
  w.header().set("Content-Length", "0");
  char scratch[1024];
  std::size_t total = 0;
  while (!body.ended()) {
    auto n = co_await body.read(scratch);
    if (!n || *n == 0) break;
    total += *n;
    if (total > kOptionsBodyAllowance) {
      w.markBodyTooLarge();
      break;
    }
  }
}

RequestParser::Step Conn::feedBuffered(Request& req, std::size_t& taken) {
  // Every byte read for this request counts against the header budget, wherever the
  // buffer boundaries fall: the parser is never given a byte past it.
  std::size_t offer = std::min(transport_->buffered(), kHeaderBudget - taken);
  if (offer == 0) return RequestParser::Step::needMore;
  auto step = parser_.feed(transport_->input().substr(0, offer), req);
  taken += parser_.consumed();
  transport_->consume(parser_.consumed());
  return step;
}

asio::awaitable<Conn::ReadOutcome> Conn::readRest(Request& req, std::size_t taken,
                                                  RequestParser::Step step) {
  while (step != RequestParser::Step::complete) {
    Rejection rejection;
    if (step == RequestParser::Step::reject) {
      rejection = parser_.rejection();
    } else if (taken == kHeaderBudget) {
      rejection.kind = Rejection::Kind::tooLarge;
    } else {
      std::size_t n = co_await transport_->fill(kHeaderBudget - taken);
      if (n > 0) {
        step = feedBuffered(req, taken);
        continue;
      }
      if (taken == 0 || !transport_->sawEnd()) co_return ReadOutcome::closeSilently;
    }
    transport_->out().clear();
    co_await transport_->writeOut(rejectionReply(rejection));
    if (rejection.kind == Rejection::Kind::tooLarge) co_await lingeringClose();
    co_return ReadOutcome::rejected;
  }
  co_return ReadOutcome::request;
}

asio::awaitable<void> Conn::lingeringClose() {
  task_.setState(TaskState::lingering);
  co_await transport_->lingeringClose();
}

}  // namespace ombrix::httpserver
