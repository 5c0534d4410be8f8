#pragma once
// The transport on the thread's io_uring ring. The socket keeps one multishot receive armed
// with buffers the kernel picks from the thread's group: bytes arrive with their completion,
// straight into the input buffer of a request waiting for them, or else into a small stash.
// When the stash grows past a limit the receive is cancelled, and armed again once the
// connection has read it down: a peer that sends while its handler runs holds at most that.
#include <string>

#include "transport.hpp"
#include "uring_loop.hpp"

namespace ombrix::httpserver {

class UringTransport final : public Transport {
 public:
  UringTransport(UringLoop& loop, int fd);
  ~UringTransport() override;

  asio::awaitable<std::size_t> fill(std::size_t limit) override;
  asio::awaitable<Result<void>> writeOut(std::string_view extra, bool more) override;
  asio::awaitable<Result<void>> waitWritable() override;
  asio::awaitable<void> waitPeerGone(bool nothingUnread) override;
  void onReadable(std::unique_ptr<Waiter> waiter) override;
  asio::any_io_executor executor() override {
    loop_.notePosts();  // the caller posts to it, or starts a coroutine on it
    return loop_.context().get_executor();
  }
  asio::awaitable<void> lingeringClose() override;
  std::optional<int> startOpen(const char* path, int flags, OperationDone& done) override;
  std::optional<int> startRead(int fd, std::span<char> into, int64_t offset,
                               OperationDone& done) override;
  std::optional<int> startSend(std::size_t from, int flags, OperationDone& done) override;

 private:
  class Receiver;
  // The short road's one operation in flight: it lives in the transport, so that starting
  // one allocates nothing.
  class DirectOperation final : public Completion {
   public:
    explicit DirectOperation(UringLoop& l) : Completion(l, Embedded{}) {}
    // The entry to fill, with this as its user data.
    io_uring_sqe* start(OperationDone& done);
    void complete(int res, unsigned flags) override;
    void abandon() override;
    bool pending() const { return done_ != nullptr; }

   private:
    OperationDone* done_ = nullptr;
  };
  enum class Waiting { nothing, input, idle, peer };
  // Parks an Asio completion handler until the next receive event; the cancellation of
  // that handler unparks it.
  struct ParkWaiter {
    UringTransport* transport;
    template <class Handler>
    void operator()(Handler handler);
  };
  struct UnparkWaiter {
    UringTransport* transport;
    void operator()(Completion* c) const;
  };

  void arm();
  void onReceive(int res, unsigned flags);
  void deliver(std::span<const char> bytes);
  std::size_t takeStashed(std::size_t room);
  void resumeReceiving();
  // A receive stays armed unless the stash is full or the stream has ended.
  void keepReceiving();
  // Completes with the bytes put into the input buffer, 0, or -ECANCELED.
  asio::awaitable<int> nextReceive(Waiting why, std::size_t room);
  void wakeWaiter();
  // The loop ends: the embedded completion that is pending (off the loop's list) lets go of
  // what it holds, the connection, and with it this.
  void abandonPending();

  // An idle connection's wait for its next request: it owns the connection meanwhile.
  class IdleWait final : public Completion {
   public:
    explicit IdleWait(UringLoop& l) : Completion(l, Embedded{}) {}
    void start(std::unique_ptr<Waiter> waiter);
    void complete(int res, unsigned flags) override;
    void abandon() override;
    bool pending() const { return waiter_ != nullptr; }

   private:
    std::unique_ptr<Waiter> waiter_;
  };

  UringLoop& loop_;
  DirectOperation direct_;
  IdleWait idle_;
  Receiver* receiver_;
  std::string stash_;
  std::size_t stashStart_ = 0;
  bool receiving_ = false;  // a multishot receive is armed
  bool paused_ = false;     // cancelled because the stash is full
  bool ended_ = false;      // the stream ended or failed
  Completion* waiter_ = nullptr;
  Waiting waiting_ = Waiting::nothing;
  std::size_t waiterRoom_ = 0;
  int waiterResult_ = 0;
};

}  // namespace ombrix::httpserver
