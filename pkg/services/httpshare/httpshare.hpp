#pragma once
// The share service: the listener, the credentials and their switch, the access URLs, and
// the serving task that assembles the HTTP front end.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "credentials.hpp"
#include "pkg/httpserver/error.hpp"
#include "pkg/httpserver/handler.hpp"
#include "pkg/httpserver/serve_mux.hpp"
#include "pkg/httpserver/server.hpp"

namespace ombrix::httpshare {

using Error = httpserver::Error;

struct Config {
  std::vector<std::uint16_t> ListenPort;  // only the first entry is used
  std::string SharePath;                  // as the user passed it
};

// A counter that callers can wait on until it reaches zero.
class WaitGroup {
 public:
  void add(int n);
  void done() { add(-1); }
  void wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// n decimal digits drawn uniformly from the system's secure random source, or why that
// source failed.
std::expected<std::string, Error> drawDigits(int n);

// n decimal digits as drawDigits draws them; empty text when the source fails (the service
// draws its credentials through drawDigits, so a failing source stops its start instead).
std::string RandDigtalString(int n);

// The header wrapper: no caching, no sniffing, on every reply of the file tree.
httpserver::HandlerPtr DisableCachingAndSniffing(httpserver::HandlerPtr next);

class HttpShare {
 public:
  ~HttpShare();
  void SetAuthEnable(bool on);
  // Starts the serving task and returns at once.
  void Start();
  std::expected<std::vector<std::string>, Error> GetAccessUrls() const;
  // The TCP port the listener is bound to.
  int GetPort() const;
  // Waits until the serving task has ended.
  void WaitForClose() { wg.wait(); }

  const std::string& Username() const { return username; }
  const std::string& Password() const { return password; }

  // The credential gate.
  httpserver::HandlerPtr handlerAuth(httpserver::HandlerPtr next);
  bool checkAuth(const httpserver::Request& r);

  WaitGroup wg;

 private:
  friend std::expected<std::unique_ptr<HttpShare>, Error> NewHttpShare(
      std::vector<std::uint16_t> ports, std::string path);
  HttpShare() = default;
  void work();

  Config config;
  // The listening socket; -1 once the serving task has closed it. Atomic: GetPort may read it
  // from another thread while the task ends.
  std::atomic<int> l{-1};
  std::unique_ptr<httpserver::Server> server;
  std::shared_ptr<httpserver::ServeMux> serverMux;
  std::mutex mutex;  // guards enableAuth
  bool enableAuth = true;
  std::string username;
  std::string password;
  std::thread task_;
};

// Opens the listener on the first port (":PORT", every local address) and draws the
// credentials. Fails with the socket layer's text, e.g. "listen tcp :9090: bind: address
// already in use".
std::expected<std::unique_ptr<HttpShare>, Error> NewHttpShare(std::vector<std::uint16_t> ports,
                                                              std::string path);

}  // namespace ombrix::httpshare
