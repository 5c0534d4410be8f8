#pragma once
// For tests: everything written to file descriptor 2 while a capture lives, by any thread.
// The server's error log writes to descriptor 2 directly, so this is where its lines are
// seen. A thread drains the pipe at once: a writer never blocks on a full pipe.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace ombrix::testsupport {

class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("stderr capture: no pipe");
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[8192];
      while (true) {
        ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts descriptor 2 back and returns what was written meanwhile.
  const std::string& finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(readFd_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace ombrix::testsupport
