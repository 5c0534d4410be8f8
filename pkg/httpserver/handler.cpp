/*
 * Supplies the default refusal of the short road and the plain error reply that handlers share.
 */
#include "handler.hpp"

#include <string>

#include "response_writer.hpp"

namespace ombrix::httpserver {

bool Handler::offerDirect(const Request&, DirectReply&) {
  return false;
}

asio::awaitable<void> replyError(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.header();
  // A length set earlier for another body would not match this one.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(message);
  body.push_back('\n');
  co_await w.write(body);
}

}  // namespace ombrix::httpserver
