/*
 * Moves blocking jobs off the I/O threads. runBlocking wraps the job so that its exception is
 * kept, hands it to the ring loop or, on a counted epoll thread, to a shared pool, and suspends
 * until it is done; with neither, or with no pool threads allowed, the job runs in place. On epoll
 * a job is counted before it is queued and uncounted as its last step, so that the thread's end
 * can wait for it.
 */
#include "blocking_work.hpp"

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
#include "usable_cpus.hpp"

namespace ombrix::httpserver {
namespace {

// Never destroyed: its threads wait on it until the process ends.
class Pool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < blockingWorkThreads()) {
      // Counted under the lock before the thread starts, so that concurrent calls cannot pass the
      // limit.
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
      // The predicate also serves a new thread, which nobody notified and which may find its job
      // already queued.
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      std::move_only_function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // Jobs run unlocked so that others can be queued and taken meanwhile. An exception leaving a
      // job here would end the process, so a job has to catch its own.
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

// The count of the calling epoll thread's jobs; null on ring threads and elsewhere.
thread_local HandedOutWork* epollHandOuts = nullptr;

// Hands the job out from an epoll thread: the handler is posted back to its executor.
struct OffloadFromEpoll {
  HandedOutWork* tracker;
  std::function<void()> job;
  template <class Handler>
  void operator()(Handler handler) {
    // Comes before queueing: a quick job could otherwise finish first and take the count below
    // zero.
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

void HandedOutWork::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void HandedOutWork::finished() {
  // Notified under the lock: once the count reaches zero the waiter may destroy this.
  std::lock_guard lock(mutex_);
  --running_;
  done_.notify_all();
}

void HandedOutWork::waitForAll() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

CountHandOutsOfThisThread::CountHandOutsOfThisThread(HandedOutWork& work) {
  epollHandOuts = &work;
}

CountHandOutsOfThisThread::~CountHandOutsOfThisThread() {
  epollHandOuts = nullptr;
}

std::size_t blockingWorkThreads() {
  static const std::size_t n = usableCpus() - 1;
  return n;
}

void submitBlockingWork(std::move_only_function<void()> job) {
  pool().submit(std::move(job));
}

asio::awaitable<void> runBlocking(std::function<void()> job) {
  // This slot and the job live in the coroutine frame. The references to them hold because the
  // coroutine stays suspended until the job has run.
  std::exception_ptr failure;
  auto guarded = [&failure, &job] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  UringLoop* loop = UringLoop::current();
  if (blockingWorkThreads() == 0 || (!loop && !epollHandOuts)) {
    guarded();
  } else if (loop) {
    co_await loop->handOut(std::move(guarded));
  } else {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        OffloadFromEpoll{epollHandOuts, std::move(guarded)}, asio::use_awaitable);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ombrix::httpserver
