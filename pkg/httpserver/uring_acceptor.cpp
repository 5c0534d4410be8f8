#include "uring_acceptor.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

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
  // Without an epoll instance (no descriptor to spare) the ring watches the listener itself:
  // serving is the same, only a killed process's port stays taken a little longer.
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
  if (!pausing_) takeConnections();
}

void UringAcceptor::onPauseEnd() {
  pausing_ = false;
  if (!ended_) takeConnections();
}

void UringAcceptor::takeConnections() {
  auto startOne = [this](int fd, const sockaddr_storage& addr) { startConnection(fd, addr); };
  AcceptRun run = acceptWaiting(listenFd_, backoff_, task_, startOne);
  if (run.end == AcceptRun::End::failed) {
    ended_ = true;
    onEnd_(std::move(run.error));
  } else if (run.end == AcceptRun::End::backingOff) {
    pause_->timeout.tv_sec = run.delay.count() / 1000;
    pause_->timeout.tv_nsec = (run.delay.count() % 1000) * 1000000;
    io_uring_sqe* sqe = loop_.entry();
    io_uring_prep_timeout(sqe, &pause_->timeout, 0, 0);
    io_uring_sqe_set_data(sqe, pause_);
    pausing_ = true;
  }
}

void UringAcceptor::startConnection(int fd, const sockaddr_storage& addr) {
  auto transport = std::make_unique<UringTransport>(loop_, fd);
  Conn::awaitRequest(std::make_unique<Conn>(std::move(transport), handler_, peerText(addr)));
}

}  // namespace ombrix::httpserver
