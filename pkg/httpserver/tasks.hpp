#pragma once
// The server's live tasks (the serving task and one per connection), for diagnostics, and
// an observer that a tracer can install to see connections and requests as they happen.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::httpserver {

struct TaskInfo {
  std::uint64_t id;
  std::string name;   // "serving task", or "connection 127.0.0.1:50312"
  std::string state;  // where it waits: "accepting", "reading request", "serving GET /x", ...
  std::chrono::steady_clock::time_point since;  // when it entered that state
};

// A snapshot of every live task, in the order they were started.
std::vector<TaskInfo> liveTasks();

// Receives server events. Calls come from the I/O threads, concurrently; keep them short.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  virtual void connectionOpened(std::uint64_t connId, std::string_view peer) = 0;
  virtual void connectionClosed(std::uint64_t connId) = 0;
  // One finished request: its span from the first byte read to the reply finished.
  virtual void requestServed(std::uint64_t connId, std::string_view method, std::string_view path,
                             int status, std::int64_t bodyBytes,
                             std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point end) = 0;
  // A connection waited (for the next request, or for the peer to take output).
  virtual void waited(std::uint64_t connId, std::string_view what,
                      std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point end) = 0;
};

// Installs (or, with nullptr, removes) the one observer. The caller keeps it alive until it
// is removed and a grace period has passed (removal does not wait for calls in flight).
void setServerObserver(ServerObserver* observer);
ServerObserver* serverObserver();

}  // namespace ombrix::httpserver
