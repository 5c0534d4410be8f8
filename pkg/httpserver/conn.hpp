#pragma once
// One TCP connection's life: read a request, serve it, finish the reply, repeat.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "handler.hpp"
#include "request.hpp"
#include "request_parser.hpp"
#include "tasks_internal.hpp"
#include "transport.hpp"

namespace ombrix::httpserver {

inline constexpr std::size_t kOptionsBodyAllowance = 4096;

class ResponseWriter;
class RequestBody;

class Conn {
 public:
  Conn(std::unique_ptr<Transport> transport, HandlerPtr handler, std::string peer);
  ~Conn();
  // Waits, without a task, for the connection's next request; then serves it.
  static void awaitRequest(std::unique_ptr<Conn> conn);
  static void resume(std::unique_ptr<Conn> conn);
  std::uint64_t id() const { return task_.id; }

 private:
  enum class ReadOutcome { request, closeSilently, rejected };
  static asio::awaitable<void> serveBurst(std::unique_ptr<Conn> conn);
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

  std::unique_ptr<Transport> transport_;
  HandlerPtr handler_;
  TaskEntry task_;
  RequestParser parser_;
  bool lastWasPost_ = false;
  std::string remote_;
};

}  // namespace ombrix::httpserver
