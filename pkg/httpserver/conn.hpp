#pragma once
// One TCP connection's life: read a request, serve it, finish the reply, repeat.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "buffer_pool.hpp"
#include "direct_reply.hpp"
#include "handler.hpp"
#include "request.hpp"
#include "request_parser.hpp"
#include "tasks_internal.hpp"
#include "transport.hpp"

namespace ombrix::httpserver {

inline constexpr std::size_t kOptionsBodyAllowance = 4096;

class ResponseWriter;
class RequestBody;

class Conn final : private Transport::OperationDone, private Transport::Waiter {
 public:
  // The handler outlives every connection: the server that holds it ends them first.
  Conn(std::unique_ptr<Transport> transport, Handler& handler, std::string_view peer);
  ~Conn();
  // Waits, without a task, for the connection's next request; then serves it.
  static void awaitRequest(std::unique_ptr<Conn> conn);
  // Serves the requests whose bytes have arrived.
  static void resume(std::unique_ptr<Conn> conn);
  std::uint64_t id() const { return task_.id; }
  // The peer's address ("ip:port"), kept in the task's name.
  std::string_view remote() const;

 private:
  enum class ReadOutcome { request, closeSilently, rejected };
  // Where a request on the short road (direct_reply.hpp) has got to.
  enum class DirectEnd {
    pending,   // an operation is in flight; its result goes on with the reply
    keep,      // the reply has gone out; the connection carries the next request
    close,     // the connection ends
    longRoad,  // the request is served the long road, from its bytes again
  };
  // Goes on from where the short road got to: idle, the next request, the long road.
  static void proceed(std::unique_ptr<Conn> conn, DirectEnd end);
  // Parses the head at hand and offers the request to the short road.
  DirectEnd tryShortRoad();
  DirectEnd startDirect(const Request& req);
  // Composes the reply head into the output; false when the short road cannot send it.
  bool composeDirectHead(const Request& req, DirectReply& reply);
  // What of the file the reply reads, and where in the output a sniffed type goes.
  void planFileRead(const DirectReply& reply, std::size_t typeAt);
  // Takes the result of the operation in flight and starts the next, while they finish at once.
  DirectEnd advanceDirect(int result);
  // What one step gives: the reply's end, or the next operation's result when it came at
  // once (nothing while it is in flight).
  struct DirectStep {
    std::optional<DirectEnd> end;
    std::optional<int> next;
    static DirectStep ended(DirectEnd e) { return {e, std::nullopt}; }
    static DirectStep then(std::optional<int> result) { return {std::nullopt, result}; }
  };
  DirectStep afterOpen(int result);
  DirectStep afterRead(int result);
  DirectStep afterSend(int result);
  bool openedAsPlanned(int openResult);
  std::optional<int> readBody();
  // The head, with its sniffed type, and the body behind it; false when the file ended
  // before the body did.
  bool placeBody();
  std::optional<int> sendReply();
  void closeDirectFile();
  DirectEnd giveUpDirect();
  void operationDone(int result) override;
  void abandoned() override;
  // The idle wait ends: the next request is here, or the connection closes.
  void wake(std::unique_ptr<Transport::Waiter> self, bool readable) override;

  // The long road: one coroutine serves one request, then idles or hands on the next.
  static asio::awaitable<void> serveLongRoad(std::unique_ptr<Conn> conn);
  asio::awaitable<bool> serveOne();
  // Feeds the parser what the transport holds, within the header budget; `taken` counts
  // the bytes fed for this request.
  RequestParser::Step feedBuffered(Request& req, std::size_t& taken);
  // Reads on until the head is complete, or answers a head that never will be.
  asio::awaitable<ReadOutcome> readRest(Request& req, std::size_t taken, RequestParser::Step step);
  // The handler failed: logged, and what it wrote so far goes out before the close.
  asio::awaitable<void> reportFailure(const std::string& failure);
  asio::awaitable<void> answerOptionsStar(RequestBody& body, ResponseWriter& w);
  asio::awaitable<void> lingeringClose();

  // A short-road reply in flight: taken from the thread's spares when the reply starts and
  // given back when it ends, so that an idle connection holds none.
  struct Direct;
  static SparePool<std::unique_ptr<Direct>>& spareDirects();

  std::unique_ptr<Transport> transport_;
  Handler& handler_;
  TaskEntry task_;
  RequestParser parser_;
  std::unique_ptr<Direct> direct_;
  // The request's head (at most the input buffer), given back to the input when it goes
  // the long road.
  std::uint32_t requestBytes_ = 0;
  bool lastWasPost_ = false;
};

}  // namespace ombrix::httpserver
