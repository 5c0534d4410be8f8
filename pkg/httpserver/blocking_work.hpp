#pragma once
// Work that can hold a thread for long (reading a whole directory: the file system's calls
// for it take from microseconds to many milliseconds) runs on threads kept for it, so that
// the I/O thread goes on serving its other connections meanwhile.
#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace ombrix::httpserver {

// Runs `job` on a blocking-work thread and resumes on the calling I/O thread when it is
// done. Outside an I/O thread (a test driving a handler by hand), and when the process has
// a single CPU, the job runs in place. An exception from the job comes out here.
asio::awaitable<void> runBlocking(std::function<void()> job);

// How many blocking-work threads there may be: one fewer than the CPUs the process may use
// at its first call. One CPU's worth stays with the I/O threads, which send what the jobs
// produce; on a single CPU a job handed to another thread would cost two thread switches
// and win no time.
std::size_t blockingWorkThreads();

// Queues `job` for a blocking-work thread. The threads start on first use and stay for the
// life of the process.
void submitBlockingWork(std::move_only_function<void()> job);

// Counts the jobs an I/O thread handed out and that have not finished, so that the thread's
// end can wait for them before it destroys what they use: their coroutines, and on epoll
// the io_context each job ends by posting to.
class HandedOutWork {
 public:
  void started();
  // The job's last step: it touches nothing of the thread's afterwards.
  void finished();
  // Returns when every job handed out has finished.
  void waitForAll();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
};

// While it lives, the jobs that the calling epoll thread hands out are counted in `work`.
class CountHandOutsOfThisThread {
 public:
  explicit CountHandOutsOfThisThread(HandedOutWork& work);
  ~CountHandOutsOfThisThread();
  CountHandOutsOfThisThread(const CountHandOutsOfThisThread&) = delete;
  CountHandOutsOfThisThread& operator=(const CountHandOutsOfThisThread&) = delete;
};

}  // namespace ombrix::httpserver
