#pragma once
// Turns server events into JSON trace events (the array form that Perfetto UI and
// chrome://tracing open), one event per line, for the trace route to stream out.
//
//   [
//   {"name":"process_name","ph":"M",...},
//   {"name":"connection","ph":"B","ts":12.000,"pid":7,"tid":3,...},
//   {"name":"GET /a","cat":"http","ph":"X","ts":13.250,"dur":80.125,...},
//   ...
//   ]
//
// Every connection is a track of its own (tid = connection id), so a request and the waits
// inside it nest as the format requires; track 0 carries process-wide events.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/httpserver/tasks.hpp"

namespace ombrix::cpprof {

// Events beyond this much unsent output are dropped (and counted) rather than buffered.
inline constexpr std::size_t kMaxPendingTraceBytes = 64 * 1024 * 1024;

class TraceRecorder final : public httpserver::ServerObserver {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();

  // now tells the time of connection events, which arrive without one.
  explicit TraceRecorder(NowFn now = &Clock::now) : now_(now) {}

  // Opens the event array; times are measured from origin.
  void begin(Clock::time_point origin, std::int64_t pid);
  // Output produced since the last call.
  std::string takeOutput();
  // A counter sample of the number of live server tasks.
  void recordTaskCount(std::size_t tasks, Clock::time_point at);
  // Closes the slices still open and the array; returns the rest of the output.
  std::string end(Clock::time_point at);

  void connectionOpened(std::uint64_t connId, std::string_view peer) override;
  void connectionClosed(std::uint64_t connId) override;
  void requestServed(std::uint64_t connId, std::string_view method, std::string_view path,
                     int status, std::int64_t bodyBytes, Clock::time_point start,
                     Clock::time_point end) override;
  void waited(std::uint64_t connId, std::string_view what, Clock::time_point start,
              Clock::time_point end) override;

  // Connections the recorder holds an entry for: those seen during this trace and not yet
  // closed (none once the trace has ended).
  std::size_t trackCount();

 private:
  // The connection slice of a track: its closing event repeats the opening event's category
  // and arguments, since some viewers pair the two by name and arguments.
  struct Track {
    bool open = false;
    std::string sliceFields;  // ,"cat":...,"args":{...}
  };

  std::int64_t sinceOrigin(Clock::time_point t) const;
  std::string eventBase(std::string_view name, std::string_view phase, std::int64_t tid,
                        Clock::time_point at) const;
  void emit(const std::string& event);
  void nameTrack(std::uint64_t connId, std::string_view name);
  void ensureTrackNamed(std::uint64_t connId);
  void closeSlice(std::uint64_t connId, Track& track, Clock::time_point at);

  NowFn now_;
  std::mutex mutex_;
  bool recording_ = false;
  Clock::time_point origin_;
  std::int64_t pid_ = 0;
  std::string pending_;
  bool firstEvent_ = true;
  std::uint64_t dropped_ = 0;
  std::map<std::uint64_t, Track> tracks_;  // by connection id, while the connection is open
};

}  // namespace ombrix::cpprof
