#pragma once
// For tests that must change something process-wide which cannot be undone (give up root,
// move to a private network namespace): the work runs in a forked child, which reports a
// text through a pipe and exits without returning into the test runner.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ombrix::testsupport {

// True when the tests run under CI, where a missing prerequisite is a failure, not a skip.
inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// The child's report, or why there is none (the child failed, threw or died).
inline std::expected<std::string, std::string> runInChild(
    const std::function<std::expected<std::string, std::string>()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected("no pipe");
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("cannot fork");
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    int status = 0;
    try {
      auto result = work();
      report = result ? *result : result.error();
      status = result ? 0 : 1;
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
      status = 2;
    }
    for (std::size_t off = 0; off < report.size();) {
      ssize_t n = ::write(fds[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(status);  // no destructors, no test runner: they belong to the parent
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return std::unexpected("child died: " + report);
  if (WEXITSTATUS(status) != 0) return std::unexpected(report);
  return report;
}

}  // namespace ombrix::testsupport
