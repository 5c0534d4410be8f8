#include "uring_acceptor.hpp"

#include <unistd.h>

#include "conn.hpp"
#include "uring_transport.hpp"

namespace ombrix::httpserver {
namespace {

// Enough that a burst of new connections is taken in one loop turn.
constexpr int kQueuedAccepts = 32;

}  // namespace

// One queued accept, or its back-off timeout.
class UringAcceptor::Slot final : public Completion {
 public:
  Slot(UringLoop& l, UringAcceptor& a) : Completion(l), acceptor(a) {}
  void complete(int res, unsigned) override {
    if (backingOff) {
      backingOff = false;
      acceptor.accept(*this);
      return;
    }
    acceptor.onAccepted(*this, res);
  }

  UringAcceptor& acceptor;
  sockaddr_storage addr{};
  socklen_t addrLen = sizeof addr;
  bool backingOff = false;
  __kernel_timespec delay{};
};

UringAcceptor::UringAcceptor(UringLoop& loop, int listenFd, HandlerPtr handler,
                             AcceptBackoff& backoff, const char* taskName, OnEnd onEnd)
    : loop_(loop),
      listenFd_(listenFd),
      handler_(std::move(handler)),
      backoff_(backoff),
      task_(taskName),
      onEnd_(std::move(onEnd)) {}

void UringAcceptor::start() {
  task_.setState(TaskState::accepting);
  // The slots belong to the loop from here on: it frees those still queued when it ends.
  for (int i = 0; i < kQueuedAccepts; ++i) accept(*new Slot(loop_, *this));
}

void UringAcceptor::accept(Slot& slot) {
  slot.addrLen = sizeof slot.addr;
  io_uring_sqe* sqe = loop_.entry();
  io_uring_prep_accept(sqe, listenFd_, reinterpret_cast<sockaddr*>(&slot.addr), &slot.addrLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
  io_uring_sqe_set_data(sqe, &slot);
}

void UringAcceptor::onAccepted(Slot& slot, int res) {
  if (ended_) {
    if (res >= 0) ::close(res);
    delete &slot;
    return;
  }
  if (res >= 0) {
    backoff_.onSuccess();
    task_.setState(TaskState::accepting);
    auto transport = std::make_unique<UringTransport>(loop_, res);
    Conn::awaitRequest(std::make_unique<Conn>(std::move(transport), handler_, peerText(slot.addr)));
    accept(slot);
    return;
  }
  int e = -res;
  // A peer that gave up while queued, or a signal: nothing to wait for.
  if (e == ECONNABORTED || e == EINTR || e == EAGAIN) {
    accept(slot);
    return;
  }
  std::string what = acceptErrorText(listenFd_, e);
  if (!isTransientAcceptError(e)) {
    ended_ = true;
    delete &slot;
    onEnd_(Error{what, e});
    return;
  }
  task_.setState(TaskState::backingOff);
  backOff(slot, backoff_.onError(what));
}

void UringAcceptor::backOff(Slot& slot, std::chrono::milliseconds delay) {
  slot.backingOff = true;
  slot.delay.tv_sec = delay.count() / 1000;
  slot.delay.tv_nsec = (delay.count() % 1000) * 1000000;
  io_uring_sqe* sqe = loop_.entry();
  io_uring_prep_timeout(sqe, &slot.delay, 0, 0);
  io_uring_sqe_set_data(sqe, &slot);
}

}  // namespace ombrix::httpserver
