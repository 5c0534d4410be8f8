#include "uring_acceptor.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "conn.hpp"
#include "error_log.hpp"
#include "uring_transport.hpp"

namespace ombrix::httpserver {

// The ring's wait for the listener: a one-shot poll, armed again after each report.
class UringAcceptor::Readiness final : public Completion {
 public:
  Readiness(UringLoop& l, UringAcceptor& a) : Completion(l), acceptor(a) {}
  void complete(int res, unsigned) override { acceptor.onReady(res); }
  UringAcceptor& acceptor;
};

// The back-off after a transient error: a ring timeout.
class UringAcceptor::Pause final : public Completion {
 public:
  Pause(UringLoop& l, UringAcceptor& a) : Completion(l), acceptor(a) {}
  void complete(int, unsigned) override { acceptor.onPauseEnd(); }
  UringAcceptor& acceptor;
};

ListenerWatch::ListenerWatch(int listenFd) {
  fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  if (fd_ >= 0 && ::epoll_ctl(fd_, EPOLL_CTL_ADD, listenFd, &event) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ListenerWatch::~ListenerWatch() {
  if (fd_ >= 0) ::close(fd_);
}

UringAcceptor::UringAcceptor(UringLoop& loop, int listenFd, int watchFd, HandlerPtr handler,
                             AcceptBackoff& backoff, const char* taskName, OnEnd onEnd)
    : loop_(loop),
      listenFd_(listenFd),
      watchFd_(watchFd),
      handler_(std::move(handler)),
      backoff_(backoff),
      task_(taskName),
      onEnd_(std::move(onEnd)) {}

UringAcceptor::~UringAcceptor() = default;

void UringAcceptor::start() {
  task_.setState(TaskState::accepting);
  // Without the shared epoll instance (no descriptor to spare) the ring watches the listener
  // itself: serving is the same, only a killed process's port stays taken a little longer.
  readiness_ = new Readiness(loop_, *this);
  pause_ = new Pause(loop_, *this);
  // A poll reports at once what already waits when it is armed.
  watch();
}

void UringAcceptor::watch() {
  io_uring_sqe* sqe = loop_.entry();
  const unsigned events = POLLIN | (exclusive_ ? EPOLLEXCLUSIVE : 0u);
  io_uring_prep_poll_add(sqe, watchFd_ >= 0 ? watchFd_ : listenFd_, events);
  io_uring_sqe_set_data(sqe, readiness_);
}

void UringAcceptor::onReady(int res) {
  if (ended_ || pausing_) return;
  if (res < 0) return onWatchFailed(-res);
  takeConnections();
}

void UringAcceptor::onWatchFailed(int e) {
  // Should the kernel refuse the exclusive flag, the plain poll serves as well; only every
  // thread wakes then.
  if (exclusive_ && e == EINVAL) {
    exclusive_ = false;
    return watch();
  }
  pause(backoff_.onError("waiting for connections: " + systemErrorText(e)));
}

void UringAcceptor::pause(std::chrono::milliseconds delay) {
  pause_->timeout.tv_sec = delay.count() / 1000;
  pause_->timeout.tv_nsec = (delay.count() % 1000) * 1000000;
  io_uring_sqe* sqe = loop_.entry();
  io_uring_prep_timeout(sqe, &pause_->timeout, 0, 0);
  io_uring_sqe_set_data(sqe, pause_);
  pausing_ = true;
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
    pause(run.delay);
  } else {
    // Armed again only after the accepts: a connection that comes meanwhile wakes another
    // thread, or this one's new poll reports it at once.
    watch();
  }
}

void UringAcceptor::startConnection(int fd, const sockaddr_storage& addr) {
  auto transport = std::make_unique<UringTransport>(loop_, fd);
  Conn::awaitRequest(std::make_unique<Conn>(std::move(transport), *handler_, peerText(addr)));
}

}  // namespace ombrix::httpserver
