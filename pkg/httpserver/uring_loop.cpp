#include "uring_loop.hpp"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "blocking_work.hpp"

namespace ombrix::httpserver {
namespace {

thread_local UringLoop* currentLoop = nullptr;

constexpr unsigned kQueueEntries = 1024;
// Bytes are copied out of a buffer as soon as they arrive, so a few buffers serve many
// connections; the group's memory is a fixed cost per thread.
constexpr unsigned kReceiveBuffers = 128;

}  // namespace

// Reads the loop's wake-up counter: another thread asked the loop to stop, or a job handed
// out to a blocking-work thread has ended.
class WakeRead final : public Completion {
 public:
  using Completion::Completion;
  void complete(int, unsigned) override {
    UringLoop& l = loop;
    delete this;
    l.completeHandedOut();
    if (!l.stopping()) l.armWake();
  }
};

Completion::Completion(UringLoop& l) : loop(l) {
  loop.link(this);
}

Completion::~Completion() {
  loop.unlink(this);
}

void UringLoop::link(Completion* c) {
  c->next_ = live_;
  if (live_) live_->prev_ = c;
  live_ = c;
}

void UringLoop::unlink(Completion* c) {
  if (c->prev_) c->prev_->next_ = c->next_;
  if (c->next_) c->next_->prev_ = c->prev_;
  if (live_ == c) live_ = c->next_;
  c->prev_ = c->next_ = nullptr;
}

std::expected<std::unique_ptr<UringLoop>, int> UringLoop::create(asio::io_context& ctx) {
  std::unique_ptr<UringLoop> loop(new UringLoop(ctx));
  if (int e = loop->setUp(); e != 0) return std::unexpected(e);
  return loop;
}

int UringLoop::setUp() {
  // The ring is driven by this thread alone, and completions' kernel work runs only when the
  // thread asks for completions: no interrupts of the thread while it runs handlers. A kernel
  // that knows these flags (6.1 and later) also has everything else the engine uses
  // (multishot receive and poll, provided-buffer rings, synchronous cancellation); an
  // older one refuses them with EINVAL, and the thread serves on epoll instead.
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int r = io_uring_queue_init_params(kQueueEntries, &ring_, &params);
  if (r < 0) return -r;
  ringReady_ = true;
  if (int e = setUpBuffers(); e != 0) return e;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return errno;
  return 0;
}

int UringLoop::setUpBuffers() {
  bufferCount_ = kReceiveBuffers;
  std::size_t ringBytes = bufferCount_ * sizeof(io_uring_buf);
  std::size_t total = ringBytes + bufferCount_ * kBufferSize;
  void* mem = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return errno;
  buffers_ = static_cast<io_uring_buf_ring*>(mem);
  bufferMemory_ = static_cast<char*>(mem) + ringBytes;
  io_uring_buf_ring_init(buffers_);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(buffers_);
  reg.ring_entries = bufferCount_;
  reg.bgid = kBufferGroup;
  if (int r = io_uring_register_buf_ring(&ring_, &reg, 0); r < 0) return -r;
  const int mask = io_uring_buf_ring_mask(bufferCount_);
  for (unsigned i = 0; i < bufferCount_; ++i)
    io_uring_buf_ring_add(buffers_, bufferMemory_ + i * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  io_uring_buf_ring_advance(buffers_, static_cast<int>(bufferCount_));
  return 0;
}

UringLoop::~UringLoop() {
  destroyPending();
  if (ringReady_) io_uring_queue_exit(&ring_);
  if (buffers_) ::munmap(buffers_, bufferCount_ * (sizeof(io_uring_buf) + kBufferSize));
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (currentLoop == this) currentLoop = nullptr;
}

UringLoop* UringLoop::current() {
  return currentLoop;
}

io_uring_sqe* UringLoop::entryAfterSubmit() {
  io_uring_sqe* sqe = nullptr;
  while (!sqe) {
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void UringLoop::completeLater(Completion* c, int res) {
  later_.push_back({c, res, 0});
}

void UringLoop::cancel(Completion* c) {
  if (tearingDown_) return;
  io_uring_sqe* sqe = entry();
  io_uring_prep_cancel(sqe, c, 0);
  io_uring_sqe_set_data(sqe, nullptr);
}

void UringLoop::closeSoon(int fd) {
  if (tearingDown_ || !kRingClosesDescriptors) {
    ::close(fd);
    return;
  }
  io_uring_sqe* sqe = entry();
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data(sqe, nullptr);
  sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

std::span<const char> UringLoop::receivedBytes(unsigned flags, int res) const {
  if (!(flags & IORING_CQE_F_BUFFER) || res <= 0) return {};
  unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
  return {bufferMemory_ + id * kBufferSize, static_cast<std::size_t>(res)};
}

void UringLoop::recycleBuffer(unsigned flags) {
  if (!(flags & IORING_CQE_F_BUFFER)) return;
  unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
  io_uring_buf_ring_add(buffers_, bufferMemory_ + id * kBufferSize, kBufferSize,
                        static_cast<unsigned short>(id), io_uring_buf_ring_mask(bufferCount_), 0);
  io_uring_buf_ring_advance(buffers_, 1);
}

void UringLoop::armWake() {
  auto* wake = new WakeRead(*this);
  io_uring_sqe* sqe = entry();
  io_uring_prep_read(sqe, wakeFd_, &wakeValue_, sizeof wakeValue_, 0);
  io_uring_sqe_set_data(sqe, wake);
}

void UringLoop::startHandedOut(Completion* c, std::move_only_function<void()> job) {
  // A coroutine that runs on while the loop tears down is destroyed with the completion,
  // which stays on the live list: its job never starts.
  if (tearingDown_) return;
  handedOut_.started();
  submitBlockingWork([this, c, job = std::move(job)]() mutable {
    job();
    finishHandedOut(c);
    handedOut_.finished();
  });
}

void UringLoop::finishHandedOut(Completion* c) {
  std::lock_guard lock(handedMutex_);
  handedFinished_.push_back(c);
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void UringLoop::completeHandedOut() {
  std::vector<Completion*> finished;
  {
    std::lock_guard lock(handedMutex_);
    finished.swap(handedFinished_);
  }
  for (Completion* c : finished) c->complete(0, 0);
}

void UringLoop::waitForHandedOut() {
  // Once every job has finished, none writes the wake-up descriptor any more.
  handedOut_.waitForAll();
  handedFinished_.clear();
}

void UringLoop::stop() {
  stop_.store(true, std::memory_order_release);
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void UringLoop::run() {
  ran_ = true;
  currentLoop = this;
  auto work = asio::make_work_guard(ctx_);
  armWake();
  while (!stopping()) {
    // The completions resume their connections and coroutines directly; what those post
    // (a coroutine's start or end, a pipelined request) runs in the io_context after them.
    dispatch();
    if (std::exchange(posts_, false)) ctx_.poll();
    if (stopping()) break;
    if (later_.empty())
      io_uring_submit_and_wait(&ring_, 1);
    else
      io_uring_submit_and_get_events(&ring_);
  }
  destroyPending();
}

void UringLoop::dispatch() {
  // Each entry leaves the queue before its completion runs, which may submit work (and, on a
  // full submission queue, reap more entries, which this loop then finishes too).
  io_uring_cqe* cqe;
  unsigned head;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    auto* c = static_cast<Completion*>(io_uring_cqe_get_data(cqe));
    const int res = cqe->res;
    const unsigned flags = cqe->flags;
    io_uring_cq_advance(&ring_, 1);
    if (c) c->complete(res, flags);
  }
  // What was finished for later before this turn; what the completions add waits for the next.
  laterNow_.swap(later_);
  for (auto& f : laterNow_) f.c->complete(f.res, f.flags);
  laterNow_.clear();
}

void UringLoop::destroyPending() {
  // What is still pending (idle connections, waiting handlers, their coroutines) is
  // destroyed without being resumed, as an io_context does with its unfinished work.
  // A loop that never ran leaves the io_context alone: after a refused set-up the thread
  // serves on it with epoll, and polling an io_context without work would stop it.
  if (tearingDown_ || !ran_) return;
  tearingDown_ = true;
  later_.clear();
  laterNow_.clear();
  // A job on a blocking-work thread uses its coroutine's memory until it ends.
  waitForHandedOut();
  // The kernel must let go of every buffer and address it was given before their owners go.
  io_uring_sync_cancel_reg everything{};
  everything.flags = IORING_ASYNC_CANCEL_ANY;
  everything.timeout.tv_sec = -1;
  everything.timeout.tv_nsec = -1;
  if (ringReady_) io_uring_register_sync_cancel(&ring_, &everything);
  do {
    while (live_) {
      Completion* c = live_;
      unlink(c);
      c->abandon();
    }
    // An unfinished coroutine hands the destruction of its frames to its executor.
    ctx_.restart();
  } while (ctx_.poll() > 0 || live_);
}

asio::awaitable<bool> UringLoop::sleep(std::chrono::nanoseconds d) {
  int res = co_await operate([d](io_uring_sqe* sqe, Completion& op) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    op.timeout.tv_sec = s.count();
    op.timeout.tv_nsec = (d - s).count();
    io_uring_prep_timeout(sqe, &op.timeout, 0, 0);
  });
  co_return res == -ETIME;
}

}  // namespace ombrix::httpserver
