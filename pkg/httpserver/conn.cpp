#include "conn.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "error_log.hpp"
#include "request_body.hpp"
#include "response_writer.hpp"
#include "stack_dump.hpp"
#include "status_text.hpp"
#include "tasks.hpp"

namespace ombrix::httpserver {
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

// Holds an idle connection while the reactor waits for its next request: no coroutine frame
// and no buffer stays alive between requests, only the connection object itself.
struct IdleWake {
  std::unique_ptr<Conn> conn;
  std::chrono::steady_clock::time_point since;
  void operator()(bool readable) {
    if (!readable) return;  // the connection closes with its object
    if (auto* o = serverObserver())
      o->waited(conn->id(), "waiting for a request", since, std::chrono::steady_clock::now());
    Conn::resume(std::move(conn));
  }
};

}  // namespace

Conn::Conn(std::unique_ptr<Transport> transport, HandlerPtr handler, std::string peer)
    : transport_(std::move(transport)),
      handler_(std::move(handler)),
      task_("connection " + peer),
      remote_(std::move(peer)) {
  if (auto* o = serverObserver()) o->connectionOpened(task_.id, remote_);
}

Conn::~Conn() {
  if (auto* o = serverObserver()) o->connectionClosed(task_.id);
}

void Conn::awaitRequest(std::unique_ptr<Conn> conn) {
  Conn& c = *conn;
  c.task_.setState(TaskState::waitingForRequest);
  c.transport_->releaseBuffers();
  auto since =
      serverObserver() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  c.transport_->onReadable(IdleWake{std::move(conn), since});
}

void Conn::resume(std::unique_ptr<Conn> conn) {
  auto executor = conn->transport_->executor();
  asio::co_spawn(executor, serveBurst(std::move(conn)), asio::detached);
}

// Serves requests for as long as their bytes are already here, then goes idle.
asio::awaitable<void> Conn::serveBurst(std::unique_ptr<Conn> conn) {
  bool open = true;
  do {
    open = co_await conn->serveOne();
  } while (open && conn->transport_->buffered() > 0);
  if (open) awaitRequest(std::move(conn));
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
  req.remoteAddr = remote_;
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
      co_await handler_->serve(w, req);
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
  logLine("http: panic serving " + remote_ + ": " + failure + "\n" + stackDump(kMaxStackDump));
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
