#pragma once
// Handlers answer requests; wrappers put a handler in front of another.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

namespace ombrix::httpserver {

class ResponseWriter;
class Request;
class DirectReply;

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers the request through w. Every outcome is a reply; nothing is returned.
  virtual asio::awaitable<void> serve(ResponseWriter& w, Request& r) = 0;
  // The short road (direct_reply.hpp): a handler that answers `r` with a regular file, or
  // with a reply of no body, fills `reply` and says yes, without waiting for anything; the
  // connection then opens, reads and sends the file itself, without a coroutine. No (the
  // default) sends the request the long road, to serve. A path that cleaning changes
  // (canonicalRequestPath) is declined: the router redirects it on the long road.
  virtual bool offerDirect(const Request& r, DirectReply& reply);
};

using HandlerPtr = std::shared_ptr<Handler>;
using Wrapper = std::function<HandlerPtr(HandlerPtr)>;

// The plain error reply: status code, text/plain with nosniff, the message and a line feed.
asio::awaitable<void> replyError(ResponseWriter& w, std::string_view message, int code);

}  // namespace ombrix::httpserver
