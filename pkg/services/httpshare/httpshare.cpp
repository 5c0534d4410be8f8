/*
 * Opens a TCP listener, draws six-digit credentials and serves a directory over HTTP behind them.
 * NewHttpShare binds the port and hands the descriptor to the HttpShare; Start then runs work() on
 * its own thread, which builds the routes and serves until the server returns. A request for the
 * file tree passes NoCacheHandler, then AuthHandler, then the file server, through either serve or
 * offerDirect. checkAuth and SetAuthEnable share the switch under one mutex, and the WaitGroup
 * tells waiters when work() has closed the listener.
 */
#include "httpshare.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "pkg/cpprof/pprof.hpp"
#include "pkg/fileserver/file_server.hpp"
#include "pkg/fileserver/secure_random.hpp"
#include "pkg/fileserver/sniff.hpp"
#include "pkg/httpserver/direct_reply.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"
#include "pkg/httpserver/sniffer.hpp"
#include "pkg/httpserver/status_text.hpp"
#include "share_root.hpp"

namespace ombrix::httpshare {
namespace {

constexpr int kCredentialDigits = 6;

Error listenError(std::uint16_t port, const char* op, int e) {
  return Error{
      "listen tcp :" + std::to_string(port) + ": " + op + ": " + httpserver::systemErrorText(e), e};
}

std::expected<int, Error> openListener(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Any failure to get an IPv6 socket leads to a plain IPv4 one; only when that fails too is an
  // error returned.
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(listenError(port, "socket", errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    // One socket for both families: IPv4 peers arrive as mapped addresses.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // Port 0 lets the kernel choose a free port, which GetPort reads back later.
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return std::unexpected(listenError(port, "bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(listenError(port, "listen", e));
  }
  return fd;
}

bool isLoopbackV4(const unsigned char* b) {
  return b[0] == 127;
}

std::string sniffAdapter(std::string_view data) {
  return std::string(fileserver::detectContentType(data));
}

// The three fields that forbid caching and sniffing, put in form once; every reply takes
// them in one copy.
const httpserver::FieldBlock& noCacheFields() {
  static const httpserver::FieldBlock fields{
      {"Cache-Control", "no-cache, no-store, must-revalidate;"},
      {"pragma", "no-cache"},
      {"X-Content-Type-Options", "nosniff"}};
  return fields;
}

// Sets the three headers that forbid caching and sniffing, then runs the next handler.
class NoCacheHandler final : public httpserver::Handler {
 public:
  explicit NoCacheHandler(httpserver::HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    w.header().set(noCacheFields());
    // This is no coroutine: the fields are set as soon as serve is called, before the awaitable it
    // passes on is awaited.
    return next_->serve(w, r);
  }
  bool offerDirect(const httpserver::Request& r, httpserver::DirectReply& reply) override {
    return reply.set(noCacheFields()) && next_->offerDirect(r, reply);
  }

 private:
  httpserver::HandlerPtr next_;
};

// The credential gate: the next handler runs only for requests that pass checkAuth.
class AuthHandler final : public httpserver::Handler {
 public:
  AuthHandler(HttpShare& share, httpserver::HandlerPtr next)
      : share_(share), next_(std::move(next)) {}
  asio::awaitable<void> serve(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    // The check ends, and its lock is released, before the awaitable is returned, so no lock is
    // held while a reply is being sent.
    if (share_.checkAuth(r)) return next_->serve(w, r);
    return refuse(w);
  }
  // A refusal takes the long road.
  bool offerDirect(const httpserver::Request& r, httpserver::DirectReply& reply) override {
    return share_.checkAuth(r) && next_->offerDirect(r, reply);
  }

 private:
  static asio::awaitable<void> refuse(httpserver::ResponseWriter& w) {
    // Set before replyError, which sends the reply; without this field a browser would not ask the
    // user for credentials.
    w.header().set("WWW-Authenticate", "Basic realm=\"MY REALM\"");
    co_await httpserver::replyError(w, "Unauthorized.", httpserver::status::kUnauthorized);
  }

  // A reference, not shared ownership: the share has to outlive the handlers built on it.
  HttpShare& share_;
  httpserver::HandlerPtr next_;
};

}  // namespace

// Waiters are woken when the count falls to zero or below; the change and the test happen under
// the same lock, so a waiter cannot miss the wake-up.
void WaitGroup::add(int n) {
  std::lock_guard lock(m_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

// Returns at once when nothing was added, for instance before Start.
void WaitGroup::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

// Fills a pool of 64 random bytes as often as needed and turns each usable byte into one digit.
// Bytes 0 to 249 give each digit exactly 25 chances: 137 becomes "7", while 251 is passed over.
// Zero or a negative n gives empty text without touching the random source.
std::expected<std::string, Error> drawDigits(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  std::array<unsigned char, 64> pool;
  while (static_cast<int>(out.size()) < n) {
    if (auto ok = fileserver::fillSecureRandom(pool); !ok) return std::unexpected(ok.error());
    for (unsigned char b : pool) {
      // 250 is the largest multiple of 10 below 256: the rest would favour low digits.
      if (b >= 250) continue;
      out.push_back("0123456789"[b % 10]);
      if (static_cast<int>(out.size()) == n) break;
    }
  }
  return out;
}

std::string RandDigtalString(int n) {
  return drawDigits(n).value_or(std::string());
}

httpserver::HandlerPtr DisableCachingAndSniffing(httpserver::HandlerPtr next) {
  return std::make_shared<NoCacheHandler>(std::move(next));
}

// The listener is opened before the credentials are drawn, so a port in use is reported first.
// From then on each failure path has to close the descriptor, until the share takes it over.
std::expected<std::unique_ptr<HttpShare>, Error> NewHttpShare(std::vector<std::uint16_t> ports,
                                                              std::string path) {
  if (ports.empty()) return std::unexpected(Error{"no usable port", 0});
  auto fd = openListener(ports.front());
  if (!fd) return std::unexpected(fd.error());
  // Credentials that cannot be drawn end the start with the reason; the listener goes with it.
  auto username = drawDigits(kCredentialDigits);
  // A failed user name is copied into password, so the single test below covers both draws and
  // reports the first error.
  auto password = username ? drawDigits(kCredentialDigits) : username;
  if (!password) {
    ::close(*fd);
    return std::unexpected(
        Error{"cannot draw the credentials: " + password.error().text, password.error().errnum});
  }
  // The constructor is private and open only to this friend function, which rules out make_unique.
  std::unique_ptr<HttpShare> s(new HttpShare());
  s->enableAuth = true;
  s->username = std::move(*username);
  s->password = std::move(*password);
  s->config = Config{std::move(ports), std::move(path)};
  // Ownership of the descriptor passes to the share here.
  s->l = *fd;
  return s;
}

HttpShare::~HttpShare() {
  if (task_.joinable()) task_.detach();
}

// Takes effect with the next checkAuth, also on connections that are already open.
void HttpShare::SetAuthEnable(bool on) {
  std::lock_guard lock(mutex);
  enableAuth = on;
}

// The count goes up before the thread exists, so a WaitForClose right after Start cannot return
// early.
void HttpShare::Start() {
  wg.add(1);
  task_ = std::thread([this] { work(); });
}

void HttpShare::work() {
  // Declared first, so its destructor runs last when work() returns. It closes the listener before
  // calling done(), so waiters find the port released.
  struct Closing {
    HttpShare& s;
    ~Closing() {
      if (int fd = s.l.exchange(-1); fd >= 0) ::close(fd);
      s.wg.done();
    }
  } closing{*this};
  httpserver::setContentSniffer(&sniffAdapter);
  serverMux = std::make_shared<httpserver::ServeMux>();
  // Bind gets handlerAuth as a callback, through which its handlers can be put behind the same
  // credentials.
  cpprof::Bind(*serverMux, [this](httpserver::HandlerPtr next) { return handlerAuth(next); });
  std::string root = chooseShareRoot(config.SharePath);
  // The cache wrapper is outermost, so a 401 from the gate carries the no-cache fields too.
  serverMux->handle("/", DisableCachingAndSniffing(handlerAuth(fileserver::FileServer(root))));
  server = std::make_unique<httpserver::Server>(serverMux);
  (void)server->serve(l);
}

// Asks the kernel instead of the config, so a share made with port 0 reports the port really
// bound. After the listener is closed, l is -1, getsockname fails and the result is 0.
int HttpShare::GetPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(l.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::expected<std::vector<std::string>, Error> HttpShare::GetAccessUrls() const {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    int e = errno;
    return std::unexpected(
        Error{"cannot list the network interfaces: " + httpserver::systemErrorText(e), e});
  }
  int port = GetPort();
  std::vector<std::string> urls;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointers are tested before use.
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    const unsigned char* v4 = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) v4 = v6.s6_addr + 12;
    }
    if (!v4 || isLoopbackV4(v4)) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, v4, text, sizeof text);
    urls.push_back("http://" + std::string(text) + ":" + std::to_string(port));
  }
  ::freeifaddrs(list);
  return urls;
}

httpserver::HandlerPtr HttpShare::handlerAuth(httpserver::HandlerPtr next) {
  return std::make_shared<AuthHandler>(*this, std::move(next));
}

bool HttpShare::checkAuth(const httpserver::Request& r) {
  // The value is decoded before the lock is taken: checks run one at a time, so what a
  // check does under the lock must not grow with what a peer sends.
  auto presented = presentedCredentials(r.authorization);
  std::lock_guard lock(mutex);
  // With the switch off every request passes, even one whose header is missing or malformed.
  if (!enableAuth) return true;
  return presented && credentialsMatch(*presented, username, password);
}

}  // namespace ombrix::httpshare
