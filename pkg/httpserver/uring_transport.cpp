#include "uring_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "send_progress.hpp"

namespace ombrix::httpserver {
namespace {

// Bytes a connection may hold beyond its input buffer before it stops receiving.
constexpr std::size_t kStashLimit = 64 * 1024;
// The room of a string that holds no memory of its own.
constexpr std::size_t kNoMemory = std::string().capacity();

}  // namespace

// The multishot receive's completion. It can outlive its transport: a cancelled receive
// still reports its last completion, and that one frees it. It is on the loop's list as long
// as its transport lives, and answers for the transport's own completions when the loop ends.
class UringTransport::Receiver final : public Completion {
 public:
  Receiver(UringLoop& l, UringTransport* o) : Completion(l), owner(o) {}
  ~Receiver() override {
    if (owner) owner->receiver_ = nullptr;
  }
  void complete(int res, unsigned flags) override {
    if (!(flags & IORING_CQE_F_MORE)) inFlight = false;
    if (!owner) {
      loop.recycleBuffer(flags);
      if (!inFlight) delete this;
      return;
    }
    dispatching = true;
    owner->onReceive(res, flags);  // may end the transport
    dispatching = false;
    if (!owner && !inFlight) delete this;
  }
  void abandon() override {
    UringTransport* o = std::exchange(owner, nullptr);
    if (o) o->receiver_ = nullptr;
    delete this;
    if (o) o->abandonPending();
  }

  UringTransport* owner;
  bool inFlight = false;
  bool dispatching = false;
};

UringTransport::UringTransport(UringLoop& loop, int fd)
    : Transport(fd), loop_(loop), direct_(loop), idle_(loop), receiver_(new Receiver(loop, this)) {
  arm();
}

UringTransport::~UringTransport() {
  bool unreadInKernel = (paused_ || !receiving_) && !ended_;
  if (receiver_) {
    receiver_->owner = nullptr;
    if (receiver_->inFlight)
      loop_.cancel(receiver_);
    else if (!receiver_->dispatching)
      delete receiver_;
  }
  if (unreadInKernel) drainUnread();
  loop_.closeSoon(fd_);
}

void UringTransport::arm() {
  io_uring_sqe* sqe = loop_.entry();
  io_uring_prep_recv_multishot(sqe, fd_, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = UringLoop::kBufferGroup;
  io_uring_sqe_set_data(sqe, receiver_);
  receiver_->inFlight = true;
  receiving_ = true;
}

void UringTransport::onReceive(int res, unsigned flags) {
  bool armed = flags & IORING_CQE_F_MORE;
  if (!armed) receiving_ = false;
  if (res > 0) {
    deliver(loop_.receivedBytes(flags, res));
    loop_.recycleBuffer(flags);
    if (!armed && !paused_) arm();
    if (stash_.size() - stashStart_ > kStashLimit && receiving_ && !paused_) {
      paused_ = true;
      loop_.cancel(receiver_);
    }
  } else if (res == -ENOBUFS || res == -ECANCELED) {
    // Out of buffers for a moment, or the pause's own cancellation: the bytes stay in the
    // kernel until the receive is armed again.
    if (!paused_ && !ended_) arm();
    return;
  } else {
    ended_ = true;
    if (res == 0) eof_ = true;
  }
  wakeWaiter();
}

// New bytes go straight into the input buffer of a request waiting for them; the rest waits
// in the stash.
void UringTransport::deliver(std::span<const char> bytes) {
  if (stash_.size() == stashStart_ && (waiting_ == Waiting::input || waiting_ == Waiting::idle)) {
    if (waiting_ == Waiting::idle) {
      takeBuffers();
      waiterRoom_ = makeRoom(kInputBuffer);
    }
    std::size_t n = std::min(waiterRoom_, bytes.size());
    std::memcpy(inputEnd(), bytes.data(), n);
    grew(n);
    waiterRoom_ -= n;
    waiterResult_ += static_cast<int>(n);
    bytes = bytes.subspan(n);
  }
  if (bytes.empty()) return;
  if (stash_.size() == stashStart_) {
    stash_.clear();
    stashStart_ = 0;
  }
  stash_.append(bytes.data(), bytes.size());
}

std::size_t UringTransport::takeStashed(std::size_t room) {
  std::size_t n = std::min(room, stash_.size() - stashStart_);
  std::memcpy(inputEnd(), stash_.data() + stashStart_, n);
  grew(n);
  stashStart_ += n;
  if (stashStart_ == stash_.size()) {
    stash_.clear();
    stashStart_ = 0;
  }
  resumeReceiving();
  return n;
}

void UringTransport::resumeReceiving() {
  if (!paused_ || stash_.size() - stashStart_ > kStashLimit / 2) return;
  paused_ = false;
  if (!receiving_ && !ended_) arm();
}

void UringTransport::keepReceiving() {
  resumeReceiving();
  if (!receiving_ && !paused_ && !ended_) arm();
}

asio::awaitable<int> UringTransport::nextReceive(Waiting why, std::size_t room) {
  waiting_ = why;
  waiterRoom_ = room;
  waiterResult_ = 0;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(int)>(ParkWaiter{this},
                                                                        asio::use_awaitable);
}

template <class Handler>
void UringTransport::ParkWaiter::operator()(Handler handler) {
  auto* op = new HandlerCompletion<Handler>(transport->loop_, std::move(handler));
  transport->waiter_ = op;
  op->watchCancellation(UnparkWaiter{transport});
}

void UringTransport::UnparkWaiter::operator()(Completion* c) const {
  if (transport->waiter_ != c) return;
  transport->waiter_ = nullptr;
  transport->waiting_ = Waiting::nothing;
  transport->loop_.completeLater(c, -ECANCELED);
}

void UringTransport::wakeWaiter() {
  if (!waiter_) return;
  Completion* c = waiter_;
  int result = waiterResult_;
  if (waiting_ == Waiting::idle) result = buffered() > 0 ? 1 : 0;
  waiter_ = nullptr;
  waiting_ = Waiting::nothing;
  c->complete(result, 0);  // the last step: the waiter may end this transport
}

asio::awaitable<std::size_t> UringTransport::fill(std::size_t limit) {
  std::size_t room = makeRoom(limit);
  while (room > 0) {
    if (stash_.size() > stashStart_) co_return takeStashed(room);
    if (ended_) break;
    keepReceiving();
    int got = co_await nextReceive(Waiting::input, room);
    if (got > 0) co_return static_cast<std::size_t>(got);
    if (got < 0) break;
  }
  co_return 0;
}

asio::awaitable<Result<void>> UringTransport::writeOut(std::string_view extra, bool more) {
  SendProgress progress(out(), extra);
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!progress.done()) {
    msghdr msg = progress.message();
    int r = co_await loop_.operate(
        [&](io_uring_sqe* sqe, Completion&) { io_uring_prep_sendmsg(sqe, fd_, &msg, flags); });
    if (r == -EINTR || r == -EAGAIN) continue;
    if (r < 0) {
      out().clear();
      co_return std::unexpected(Error::fromErrno(-r));
    }
    progress.advance(static_cast<std::size_t>(r));
  }
  out().clear();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> UringTransport::waitWritable() {
  // Large bodies go out with sendfile, from the page cache to the socket without a copy;
  // the ring only waits for room in the socket.
  int r = co_await loop_.operate(
      [this](io_uring_sqe* sqe, Completion&) { io_uring_prep_poll_add(sqe, fd_, POLLOUT); });
  if (r < 0) co_return std::unexpected(Error::fromErrno(-r));
  co_return Result<void>{};
}

asio::awaitable<void> UringTransport::waitPeerGone(bool nothingUnread) {
  // With nothing of the peer's left unread, the receive sees the end of the stream at once.
  while (!peerGone_ && nothingUnread) {
    if (ended_) {
      peerGone_ = true;
      break;
    }
    if (stash_.size() > stashStart_ || paused_) break;  // the next request is arriving
    keepReceiving();
    int event = co_await nextReceive(Waiting::peer, 0);
    if (event < 0) co_return;
  }
  // Bytes left unread stand in front of the end of the stream: ask the kernel for the state
  // of the connection now and then instead.
  while (!peerGone_) {
    bool slept = co_await loop_.sleep(kPeerCheckInterval);
    if (!slept) co_return;
    peerGone_ = ended_ || peerHasLeft();
  }
}

void UringTransport::IdleWait::start(std::unique_ptr<Waiter> waiter) {
  waiter_ = std::move(waiter);
}

void UringTransport::IdleWait::complete(int res, unsigned) {
  Waiter* w = waiter_.get();
  w->wake(std::move(waiter_), res > 0);  // may end the transport, and this
}

void UringTransport::IdleWait::abandon() {
  std::unique_ptr<Waiter> waiter = std::move(waiter_);
}  // the connection it held ends here, with its transport and this

void UringTransport::abandonPending() {
  if (direct_.pending())
    direct_.abandon();
  else if (idle_.pending())
    idle_.abandon();
}

void UringTransport::onReadable(std::unique_ptr<Waiter> waiter) {
  // An idle connection holds no memory.
  if (stash_.size() == stashStart_ && stash_.capacity() > kNoMemory) std::string().swap(stash_);
  IdleWait* wait = &idle_;
  wait->start(std::move(waiter));
  if (stash_.size() > stashStart_) {
    takeBuffers();
    takeStashed(makeRoom(kInputBuffer));
    loop_.completeLater(wait, 1);
    return;
  }
  if (ended_) {
    loop_.completeLater(wait, 0);
    return;
  }
  keepReceiving();
  waiter_ = wait;
  waiting_ = Waiting::idle;
  waiterResult_ = 0;
}

io_uring_sqe* UringTransport::DirectOperation::start(OperationDone& done) {
  done_ = &done;
  io_uring_sqe* sqe = loop.entry();
  io_uring_sqe_set_data(sqe, this);
  return sqe;
}

void UringTransport::DirectOperation::complete(int res, unsigned) {
  std::exchange(done_, nullptr)->operationDone(res);  // may end the transport, and this
}

void UringTransport::DirectOperation::abandon() {
  std::exchange(done_, nullptr)->abandoned();  // ends the transport, and this
}

std::optional<int> UringTransport::startOpen(const char* path, int flags, OperationDone& done) {
  // The ring reads the path when it submits the entry, at the end of the loop's turn.
  io_uring_sqe* sqe = direct_.start(done);
  io_uring_prep_openat(sqe, AT_FDCWD, path, flags, 0);
  io_uring_sqe_set_data(sqe, &direct_);
  return std::nullopt;
}

std::optional<int> UringTransport::startRead(int fd, std::span<char> into, int64_t offset,
                                             OperationDone& done) {
  io_uring_sqe* sqe = direct_.start(done);
  io_uring_prep_read(sqe, fd, into.data(), static_cast<unsigned>(into.size()),
                     static_cast<uint64_t>(offset));
  io_uring_sqe_set_data(sqe, &direct_);
  return std::nullopt;
}

std::optional<int> UringTransport::startSend(std::size_t from, int flags, OperationDone& done) {
  io_uring_sqe* sqe = direct_.start(done);
  std::string& bytes = out();
  io_uring_prep_send(sqe, fd_, bytes.data() + from, bytes.size() - from, flags | MSG_NOSIGNAL);
  io_uring_sqe_set_data(sqe, &direct_);
  return std::nullopt;
}

asio::awaitable<void> UringTransport::lingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  co_await loop_.sleep(kLingerDelay);
}

}  // namespace ombrix::httpserver
