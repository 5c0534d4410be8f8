#pragma once
// One io_uring ring per I/O thread. Every loop turn submits what the thread's connections
// asked for and reaps what the kernel finished, in one system call, then finishes each
// completion, which resumes its connection or coroutine at once, and runs the handlers they
// posted in the thread's io_context. The io_context keeps no reactor in this mode: timers and
// waits are ring operations too, so a turn costs no epoll call.
#include <liburing.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "blocking_work.hpp"

namespace ombrix::httpserver {

class UringLoop;

// Whether descriptors are closed on the ring. The thread sanitizer follows a descriptor
// through the calls it intercepts; one closed on the ring stays open in its eyes, and the
// next owner of the number then looks like a race. Its build closes them with close(2).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kRingClosesDescriptors = false;
#else
inline constexpr bool kRingClosesDescriptors = true;
#endif

// Something the loop completes: a ring operation (its address is the entry's user data) or
// a wait that the loop's own code finishes. Every live one is on its loop's list, so that
// the loop can destroy what is still pending when it ends; an embedded one is not, and its
// owner, which is, answers for it.
class Completion {
 public:
  explicit Completion(UringLoop& loop);
  // One that lives inside its owner and is never on the list.
  struct Embedded {};
  Completion(UringLoop& loop, Embedded) : loop(loop) {}
  virtual ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // `res` is the kernel's result (a count, or minus an errno); `flags` the entry's flags.
  virtual void complete(int res, unsigned flags) = 0;
  // The loop ends while this is pending; it is off the list already. A completion of its
  // own goes with it.
  virtual void abandon() { delete this; }

  // A request makes a few completions and ends them again: operator new's per-thread block
  // lists reuse their memory (and step aside under the sanitizers).

  UringLoop& loop;
  __kernel_timespec timeout{};  // a timeout operation's time, kept until the kernel reads it

 private:
  friend class UringLoop;
  Completion* prev_ = nullptr;
  Completion* next_ = nullptr;
};

// A completion that resumes an Asio completion handler with the kernel's result.
template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  HandlerCompletion(UringLoop& l, Handler h) : Completion(l), handler_(std::move(h)) {}
  void complete(int res, unsigned) override;
  // Lets the handler's cancellation slot cancel the operation with `cancel(this)`.
  template <class Cancel>
  void watchCancellation(Cancel cancel) {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (slot_.is_connected())
      slot_.assign([this, cancel](asio::cancellation_type) { cancel(this); });
  }

 private:
  Handler handler_;
  asio::cancellation_slot slot_;
};

class UringLoop {
 public:
  // The kernel's errno when it refuses a ring (ENOSYS, EPERM, ...).
  static std::expected<std::unique_ptr<UringLoop>, int> create(asio::io_context& ctx);
  ~UringLoop();
  UringLoop(const UringLoop&) = delete;
  UringLoop& operator=(const UringLoop&) = delete;

  // The loop of the calling thread, or null on an epoll thread.
  static UringLoop* current();

  // Runs until stop(); then destroys every completion still pending.
  void run();
  // From any thread.
  void stop();
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  // The loop has ended and destroys what is left: nothing may be submitted any more.
  bool tearingDown() const { return tearingDown_; }
  asio::io_context& context() { return ctx_; }
  // What is about to run may post to the io_context, which the loop then polls this turn:
  // a coroutine resumed, or one started by code that takes the executor. A turn without
  // either leaves the io_context alone (a poll with nothing to run costs 400 instructions).
  void notePosts() { posts_ = true; }

  // A submission entry; never null (a full queue is submitted first).
  io_uring_sqe* entry() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    return sqe ? sqe : entryAfterSubmit();
  }
  // Finishes `c` with `res` on the next turn, outside the caller's stack.
  void completeLater(Completion* c, int res);
  // Asks the kernel to cancel the ring operation whose user data is `c`.
  void cancel(Completion* c);
  // Closes `fd` on the ring (with close(2) where the ring does not close descriptors, or
  // once the loop has ended). Nothing waits for it: a close that succeeds reports nothing.
  void closeSoon(int fd);

  // Received bytes come in buffers that the kernel picks from this thread's group.
  static constexpr unsigned short kBufferGroup = 0;
  static constexpr std::size_t kBufferSize = 2048;
  std::span<const char> receivedBytes(unsigned flags, int res) const;
  void recycleBuffer(unsigned flags);

  // Runs `prepare(entry, completion)` and awaits the operation's result. (Named types and
  // plain lambdas only: the names of generic lambdas in these templates defeat the
  // demangler, and profiles would show them raw.)
  template <class Prepare>
  auto operate(Prepare prepare) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(int)>(
        Operation<Prepare>{this, std::move(prepare)}, asio::use_awaitable);
  }
  // Waits for `d`; false when cancelled.
  asio::awaitable<bool> sleep(std::chrono::nanoseconds d);
  // Runs `job` on a blocking-work thread and awaits its end. Not cancellable: the loop's
  // end waits for the job before it destroys the waiting coroutine.
  auto handOut(std::move_only_function<void()> job) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(int)>(
        HandOut{this, std::move(job)}, asio::use_awaitable);
  }

 private:
  friend class Completion;
  // Starts a ring operation for an Asio completion handler.
  template <class Prepare>
  struct Operation {
    UringLoop* loop;
    Prepare prepare;
    template <class Handler>
    void operator()(Handler handler) {
      auto* op = new HandlerCompletion<Handler>(*loop, std::move(handler));
      io_uring_sqe* sqe = loop->entry();
      prepare(sqe, static_cast<Completion&>(*op));
      io_uring_sqe_set_data(sqe, op);
      op->watchCancellation(CancelOperation{loop});
    }
  };
  struct HandOut {
    UringLoop* loop;
    std::move_only_function<void()> job;
    template <class Handler>
    void operator()(Handler handler) {
      loop->startHandedOut(new HandlerCompletion<Handler>(*loop, std::move(handler)),
                           std::move(job));
    }
  };
  struct CancelOperation {
    UringLoop* loop;
    void operator()(Completion* c) const { loop->cancel(c); }
  };
  explicit UringLoop(asio::io_context& ctx) : ctx_(ctx) {}
  int setUp();
  int setUpBuffers();
  void armWake();
  friend class WakeRead;
  void startHandedOut(Completion* c, std::move_only_function<void()> job);
  // From the blocking-work thread: `c`'s job is done.
  void finishHandedOut(Completion* c);
  void completeHandedOut();
  void waitForHandedOut();
  io_uring_sqe* entryAfterSubmit();
  void dispatch();
  void destroyPending();
  void link(Completion* c);
  void unlink(Completion* c);

  asio::io_context& ctx_;
  io_uring ring_{};
  bool ringReady_ = false;
  io_uring_buf_ring* buffers_ = nullptr;
  char* bufferMemory_ = nullptr;
  unsigned bufferCount_ = 0;
  int wakeFd_ = -1;
  uint64_t wakeValue_ = 0;
  std::atomic<bool> stop_{false};
  bool ran_ = false;
  bool posts_ = true;
  bool tearingDown_ = false;
  Completion* live_ = nullptr;
  struct Finished {
    Completion* c;
    int res;
    unsigned flags;
  };
  std::vector<Finished> later_;
  std::vector<Finished> laterNow_;  // those of later_ that this turn finishes
  // Jobs on blocking-work threads: those not finished yet, and the completions of those
  // that ended, filled by the working threads.
  HandedOutWork handedOut_;
  std::mutex handedMutex_;
  std::vector<Completion*> handedFinished_;
};

template <class Handler>
void HandlerCompletion<Handler>::complete(int res, unsigned) {
  if (slot_.is_connected()) slot_.clear();
  Handler h = std::move(handler_);
  loop.notePosts();
  delete this;
  std::move(h)(res);
}

}  // namespace ombrix::httpserver
