#pragma once
// Handlers answer requests; wrappers put a handler in front of another.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

namespace ombrix::httpserver {

class ResponseWriter;
class Request;

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers the request through w. Every outcome is a reply; nothing is returned.
  virtual asio::awaitable<void> serve(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;
using Wrapper = std::function<HandlerPtr(HandlerPtr)>;

// The plain error reply: status code, text/plain with nosniff, the message and a line feed.
asio::awaitable<void> replyError(ResponseWriter& w, std::string_view message, int code);

}  // namespace ombrix::httpserver
