#pragma once
// The output buffer and an extra piece, sent as one gathered write that may go out in
// several steps: what is left is described afresh after each step.
#include <sys/socket.h>
#include <sys/uio.h>

#include <string_view>

namespace ombrix::httpserver {

class SendProgress {
 public:
  SendProgress(std::string_view first, std::string_view second) {
    if (!first.empty()) pieces_[count_++] = first;
    if (!second.empty()) pieces_[count_++] = second;
  }
  bool done() const { return next_ == count_; }
  void advance(std::size_t n) {
    while (n > 0 && next_ < count_) {
      std::size_t step = std::min(n, pieces_[next_].size());
      pieces_[next_].remove_prefix(step);
      n -= step;
      if (pieces_[next_].empty()) ++next_;
    }
  }
  // A message over what is left; valid until the next advance.
  msghdr message() {
    std::size_t n = 0;
    for (std::size_t i = next_; i < count_; ++i)
      iov_[n++] = {const_cast<char*>(pieces_[i].data()), pieces_[i].size()};
    msghdr msg{};
    msg.msg_iov = iov_;
    msg.msg_iovlen = n;
    return msg;
  }

 private:
  std::string_view pieces_[2];
  std::size_t count_ = 0, next_ = 0;
  iovec iov_[2];
};

}  // namespace ombrix::httpserver
