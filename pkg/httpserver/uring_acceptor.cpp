#include "uring_acceptor.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "conn.hpp"
#include "uring_transport.hpp"

namespace ombrix::httpserver {

// The ring's wait for the listener: one poll that stays armed and reports each time
// connections arrive.
class UringAcceptor::Readiness final : public Completion {
 public:
  Readiness(UringLoop& l, UringAcceptor& a) : Completion(l), acceptor(a) {}
  void complete(int, unsigned flags) override { acceptor.onReady(flags); }
  UringAcceptor& acceptor;
};

// The back-off after a transient error: a ring timeout.
class UringAcceptor::Pause final : public Completion {
 public:
  Pause(UringLoop& l, UringAcceptor& a) : Completion(l), acceptor(a) {}
  void complete(int, unsigned) override { acceptor.onPauseEnd(); }
  UringAcceptor& acceptor;
};

UringAcceptor::UringAcceptor(UringLoop& loop, int listenFd, HandlerPtr handler,
                             AcceptBackoff& backoff, const char* taskName, OnEnd onEnd)
    : loop_(loop),
      listenFd_(listenFd),
      handler_(std::move(handler)),
      backoff_(backoff),
      task_(taskName),
      onEnd_(std::move(onEnd)) {}

UringAcceptor::~UringAcceptor() {
  if (epollFd_ >= 0) ::close(epollFd_);
}

void UringAcceptor::start() {
  task_.setState(TaskState::accepting);
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  if (epollFd_ >= 0 && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &event) != 0) {
    ::close(epollFd_);
    epollFd_ = -1;
  }
  // Without descriptors to spare the ring watches the listener itself: serving is the same,
  // only a killed process's port stays taken a little longer.
  readiness_ = new Readiness(loop_, *this);
  pause_ = new Pause(loop_, *this);
  // A poll reports at once what already waits when it is armed.
  watch();
}

void UringAcceptor::watch() {
  io_uring_sqe* sqe = loop_.entry();
  io_uring_prep_poll_multishot(sqe, epollFd_ >= 0 ? epollFd_ : listenFd_, POLLIN);
  io_uring_sqe_set_data(sqe, readiness_);
  watching_ = true;
}

void UringAcceptor::onReady(unsigned flags) {
  if (!(flags & IORING_CQE_F_MORE)) watching_ = false;
  if (ended_) return;
  // Armed again before the accepts: the new poll reports at once what arrives meanwhile.
  if (!watching_) watch();
  if (!pausing_) acceptWaiting();
}

void UringAcceptor::onPauseEnd() {
  pausing_ = false;
  if (!ended_) acceptWaiting();
}

void UringAcceptor::acceptWaiting() {
  while (true) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff_.onSuccess();
      task_.setState(TaskState::accepting);
      startConnection(fd, addr);
      continue;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return;
    // A peer that gave up while queued, or a signal: nothing to wait for.
    if (e == ECONNABORTED || e == EINTR) continue;
    std::string what = acceptErrorText(listenFd_, e);
    if (!isTransientAcceptError(e)) {
      ended_ = true;
      onEnd_(Error{what, e});
      return;
    }
    task_.setState(TaskState::backingOff);
    std::chrono::milliseconds delay = backoff_.onError(what);
    pause_->timeout.tv_sec = delay.count() / 1000;
    pause_->timeout.tv_nsec = (delay.count() % 1000) * 1000000;
    io_uring_sqe* sqe = loop_.entry();
    io_uring_prep_timeout(sqe, &pause_->timeout, 0, 0);
    io_uring_sqe_set_data(sqe, pause_);
    pausing_ = true;
    return;
  }
}

void UringAcceptor::startConnection(int fd, const sockaddr_storage& addr) {
  auto transport = std::make_unique<UringTransport>(loop_, fd);
  Conn::awaitRequest(std::make_unique<Conn>(std::move(transport), handler_, peerText(addr)));
}

}  // namespace ombrix::httpserver
