#pragma once
// Opening what a request names, and the replies for what cannot be opened.
#include <sys/stat.h>

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/httpserver/error.hpp"

namespace ombrix::fileserver {

// Owns an open file descriptor and closes it on every path out (on an io_uring thread the
// close rides the ring's next submission).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// An opened target and its status.
struct OpenedFile {
  FileDescriptor fd;
  struct stat status;
  std::string path;  // as opened; its last element names the file
};

// How a request's file is opened: for reading, without waiting on a FIFO, never becoming
// the controlling terminal.
int openFlags();

// The status of what an open of `path` gave (a descriptor, or minus an errno), else the
// error that explains the failure (see explainOpenError).
httpserver::Result<struct stat> statusOfOpened(int openResult, std::string_view path);

// Whether the path names what must be refused without being opened: a FIFO, whose open for
// reading releases a writer that waits in its own open for a reader, or a device, whose open
// can act on the device. The status is read by path, symbolic links followed; a path whose
// status cannot be read is left to the open, which reports why. The status of what the open
// gives is checked all the same: the path may name something else by then.
bool refusedUnopened(const char* path);

// Opens the path for reading without blocking (a FIFO without a writer must not hold up
// the thread) and reads the status of what it opened. Symbolic links are followed.
// On an io_uring thread the open is a ring operation; the status read stays a plain call.
asio::awaitable<httpserver::Result<OpenedFile>> openFile(std::string path);

// For an open that failed with something other than "does not exist" or "permission
// denied": when some leading part of the path exists and is not a directory, the real
// trouble is that the file does not exist (so /notes.txt/more is a 404, not a 500).
int explainOpenError(int openErrno, std::string_view path);

// The plain error reply for a failed open or status read.
struct ErrorReply {
  int status;
  std::string_view message;
};
ErrorReply errorReplyFor(int errnum);

// What serving a path that is neither a regular file nor a directory gets.
inline constexpr ErrorReply kNotAFileReply{403, "403 Forbidden"};
// What a path holding a NUL byte gets: no file system can open it.
inline constexpr ErrorReply kInvalidPathReply{500, "500 Internal Server Error"};

}  // namespace ombrix::fileserver
