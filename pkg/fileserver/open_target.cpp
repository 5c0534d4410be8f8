/*
 * Opens a file for a request, reads its status from the open descriptor and maps a failure to an
 * error reply. A failed open travels as a negative errno through statusOfOpened, where
 * explainOpenError may turn it into ENOENT; errorReplyFor then picks the reply for an errno.
 */
#include "pkg/fileserver/open_target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/httpserver/file_io.hpp"
#include "pkg/httpserver/status_text.hpp"

namespace ombrix::fileserver {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one replaces it, or it would leak. The
    // exchange leaves -1 in other, whose destructor then closes nothing.
    if (fd_ >= 0) httpserver::closeFileSoon(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) httpserver::closeFileSoon(fd_);
}

int openFlags() {
  return O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
}

bool refusedUnopened(const char* path) {
  struct stat status;
  if (::stat(path, &status) != 0) return false;
  // A socket is left to the open, which fails on it (and the path then reads as missing).
  return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode);
}

httpserver::Result<struct stat> statusOfOpened(int openResult, std::string_view path) {
  if (openResult < 0) {
    return std::unexpected(httpserver::Error::fromErrno(explainOpenError(-openResult, path)));
  }
  struct stat status;
  if (::fstat(openResult, &status) != 0)
    return std::unexpected(httpserver::Error::fromErrno(errno));
  return status;
}

asio::awaitable<httpserver::Result<OpenedFile>> openFile(std::string path) {
  // The path is a by-value parameter, so it lives in the coroutine frame and its characters stay
  // valid while the open is awaited.
  int fd = co_await httpserver::openFileAsync(path.c_str(), openFlags());
  // Ownership starts before the status is read, so a failing fstat still gets the descriptor
  // closed.
  FileDescriptor owned(fd >= 0 ? fd : -1);
  auto status = statusOfOpened(fd, path);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return OpenedFile{std::move(owned), *status, std::move(path)};
}

int explainOpenError(int openErrno, std::string_view path) {
  if (openErrno == ENOENT || openErrno == EACCES || openErrno == EPERM) return openErrno;
  for (std::size_t end = 0; end < path.size(); ++end) {
    // An element ends at its last byte before a slash or the end of the path: "/notes.txt/more" is
    // tested first as "/notes.txt".
    bool elementEnds = (end + 1 == path.size() || path[end + 1] == '/') && path[end] != '/';
    if (!elementEnds) continue;
    std::string prefix(path.substr(0, end + 1));
    struct stat status;
    if (::stat(prefix.c_str(), &status) != 0) return openErrno;
    if (!S_ISDIR(status.st_mode)) return ENOENT;
  }
  return openErrno;
}

ErrorReply errorReplyFor(int errnum) {
  switch (errnum) {
    case ENOENT:
      return {httpserver::status::kNotFound, "404 page not found"};
    case EACCES:
    case EPERM:
      return {httpserver::status::kForbidden, "403 Forbidden"};
    default:
      return {httpserver::status::kInternalServerError, "500 Internal Server Error"};
  }
}

}  // namespace ombrix::fileserver
