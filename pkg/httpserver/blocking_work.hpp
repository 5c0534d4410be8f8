#pragma once
// Work that can hold a thread for long (reading a whole directory: the file system's calls
// for it take from microseconds to many milliseconds) runs on threads kept for it, so that
// the I/O thread goes on serving its other connections meanwhile.
#include <asio/awaitable.hpp>
#include <functional>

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

// Counts the jobs an epoll I/O thread handed out, so that the thread's end can wait for them
// before its io_context goes: each job ends by posting to it.
class HandedOutWork {
 public:
  // Makes this the tracker of the calling thread while it lives.
  HandedOutWork();
  ~HandedOutWork();
  HandedOutWork(const HandedOutWork&) = delete;
  HandedOutWork& operator=(const HandedOutWork&) = delete;
  static HandedOutWork* current();
  void started();
  void finished();
  // Returns when every job handed out has finished.
  void waitForAll();

 private:
  struct State;
  State* state_;
};

}  // namespace ombrix::httpserver
