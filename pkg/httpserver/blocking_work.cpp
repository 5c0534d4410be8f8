#include "blocking_work.hpp"

#include <sched.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "uring_loop.hpp"

namespace ombrix::httpserver {
namespace {

// Never destroyed: its threads wait on it until the process ends.
class Pool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < blockingWorkThreads()) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      std::move_only_function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

thread_local HandedOutWork* currentTracker = nullptr;

std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, cpus));
}

// Hands the job out from an epoll thread: the handler is posted back to its executor.
struct OffloadFromEpoll {
  HandedOutWork* tracker;
  std::function<void()> job;
  template <class Handler>
  void operator()(Handler handler) {
    tracker->started();
    submitBlockingWork(
        [tracker = tracker, job = std::move(job), handler = std::move(handler)]() mutable {
          job();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
          tracker->finished();
        });
  }
};

}  // namespace

struct HandedOutWork::State {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t running = 0;
};

HandedOutWork::HandedOutWork() : state_(new State) {
  currentTracker = this;
}

HandedOutWork::~HandedOutWork() {
  if (currentTracker == this) currentTracker = nullptr;
  delete state_;
}

HandedOutWork* HandedOutWork::current() {
  return currentTracker;
}

void HandedOutWork::started() {
  std::lock_guard lock(state_->mutex);
  ++state_->running;
}

void HandedOutWork::finished() {
  // Notified under the lock: once the count reaches zero the waiter may destroy the state.
  std::lock_guard lock(state_->mutex);
  --state_->running;
  state_->done.notify_all();
}

void HandedOutWork::waitForAll() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->running == 0; });
}

std::size_t blockingWorkThreads() {
  static const std::size_t n = usableCpus() - 1;
  return n;
}

void submitBlockingWork(std::move_only_function<void()> job) {
  pool().submit(std::move(job));
}

asio::awaitable<void> runBlocking(std::function<void()> job) {
  std::exception_ptr failure;
  auto guarded = [&failure, &job] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  if (blockingWorkThreads() == 0) {
    guarded();
  } else if (UringLoop* loop = UringLoop::current()) {
    co_await loop->handOut(std::move(guarded));
  } else if (HandedOutWork* tracker = HandedOutWork::current()) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        OffloadFromEpoll{tracker, std::move(guarded)}, asio::use_awaitable);
  } else {
    guarded();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ombrix::httpserver
