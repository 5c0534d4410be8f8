/*
 * Lets a test lay out files with fixed times, send requests for them and inspect what comes back.
 * The root() of a ShareTree is passed to a FileServerHarness, whose get() and request() build the
 * request text through raw() and split the reply with splitReply(). The tree deletes its directory
 * when destroyed, so declare it before the harness that serves it.
 */
#pragma once
// Test support: a scratch share tree, a file handler serving it on an in-process server,
// and replies split into status line, fields and body.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/fileserver/content_type.hpp"
#include "pkg/fileserver/file_server.hpp"
#include "pkg/httpserver/test_server.hpp"

namespace ombrix::fileserver::testing {

namespace fs = std::filesystem;

// Sun, 06 Nov 1994 08:49:37 GMT, plus half a second.
inline constexpr std::time_t kModSeconds = 784111777;
// 500000000 ns is the half second; kModDate cannot show it, because an HTTP date carries whole
// seconds.
inline constexpr long kModNanos = 500000000;
inline constexpr std::string_view kModDate = "Sun, 06 Nov 1994 08:49:37 GMT";

class ShareTree {
 public:
  ShareTree() {
    std::string pattern = (fs::temp_directory_path() / "ombrix-share-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why pattern is a mutable local
    // string.
    root_ = ::mkdtemp(pattern.data());
  }
  ~ShareTree() { fs::remove_all(root_); }
  // A copy would hold the same path, and the first destructor to run would delete the tree under
  // the other.
  ShareTree(const ShareTree&) = delete;
  ShareTree& operator=(const ShareTree&) = delete;

  const fs::path& root() const { return root_; }

  void file(const std::string& name, std::string_view content, std::time_t seconds = kModSeconds,
            long nanos = kModNanos) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // time must be set after that, since a later write would change it again. Parent directories
    // have to exist already.
    std::ofstream(root_ / name, std::ios::binary) << content;
    touch(name, seconds, nanos);
  }
  void dir(const std::string& name, std::time_t seconds = kModSeconds, long nanos = kModNanos) {
    fs::create_directories(root_ / name);
    // Only the last directory gets the fixed time. Adding an entry to it later moves its time, so
    // call touch() again after filling it.
    touch(name, seconds, nanos);
  }
  void touch(const std::string& name, std::time_t seconds = kModSeconds, long nanos = kModNanos) {
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ::utimensat(AT_FDCWD, (root_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

 private:
  fs::path root_;
};

struct Reply {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // Names are compared with exact letter case, and the first of several equal names wins.
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  bool has(std::string_view name) const { return field(name) != "<absent>"; }
};

inline Reply splitReply(const std::string& raw) {
  Reply reply;
  std::size_t headEnd = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, headEnd);
  reply.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  reply.statusLine = head.substr(0, lineEnd);
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    // The head was cut before its final line break, so the last field finds no further one: its
    // line runs to the end and the loop then stops. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi",
    // headEnd is 21, lineEnd is 15, the only field is A with b, and the body is "hi".
    lineEnd = head.find("\r\n", start);
    std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    std::size_t colon = line.find(": ");
    reply.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return reply;
}

// A file handler on an in-process server. Tables are pinned to the built-in rows so that
// replies do not depend on the machine's media tables.
class FileServerHarness {
 public:
  explicit FileServerHarness(std::string root)
      : pinned_(useMediaTablePaths({.globFiles = {}, .typeFiles = {}})),
        server_(FileServer(std::move(root))) {}

  // The reply bytes, with the Date value replaced by "DATE".
  std::string raw(std::string_view method, std::string_view target,
                  std::string_view extraFields = "") const {
    // Each extra field must bring its own "\r\n", because the last "\r\n" added here is the empty
    // line that ends the head.
    std::string request = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nHost: test\r\n" + std::string(extraFields) + "\r\n";
    return httpserver::testing::withoutDate(server_.roundTrip(request));
  }
  Reply request(std::string_view method, std::string_view target,
                std::string_view extraFields = "") const {
    return splitReply(raw(method, target, extraFields));
  }
  Reply get(std::string_view target, std::string_view extraFields = "") const {
    return request("GET", target, extraFields);
  }

 private:
  // Members are initialized in declaration order, so this one must stay above server_ for the
  // tables to be pinned before the FileServer is built.
  bool pinned_;
  httpserver::testing::TestServer server_;
};

}  // namespace ombrix::fileserver::testing
