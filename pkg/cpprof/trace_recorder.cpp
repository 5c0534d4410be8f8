/*
 * Builds a JSON array of trace events as text, piece by piece, while a trace runs. begin resets
 * the state and writes the opening, the recording calls append events to a shared buffer,
 * takeOutput drains it, and end closes the array; the pieces form one valid document only when
 * joined in that order. Outside begin and end the recording calls do nothing. Public calls hold
 * the mutex throughout, and the formatting and track helpers take no lock because they run inside
 * those calls.
 */
#include "pkg/cpprof/trace_recorder.hpp"

#include "pkg/cpprof/json_text.hpp"

namespace ombrix::cpprof {
namespace {

constexpr std::int64_t kProcessTrack = 0;
constexpr char kProcessName[] = "ombrix";

std::string argsName(std::string_view name) {
  return JsonObject().text("name", name).str();
}

}  // namespace

std::int64_t TraceRecorder::sinceOrigin(Clock::time_point t) const {
  // Requests that began before tracing did are shown from the trace's start.
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_).count();
  return d < 0 ? 0 : d;
}

// Returns an object without its closing brace, such as {"name":"x",...,"tid":7. The caller must
// add any further fields with a leading comma, and then the brace.
std::string TraceRecorder::eventBase(std::string_view name, std::string_view phase,
                                     std::int64_t tid, Clock::time_point at) const {
  JsonObject o;
  o.text("name", name).text("ph", phase).raw("ts", jsonMicros(sinceOrigin(at)));
  o.number("pid", pid_).number("tid", tid);
  auto s = o.str();
  s.pop_back();  // left open for more fields
  return s;
}

void TraceRecorder::emit(const std::string& event) {
  // An event that does not fit is dropped whole and counted, so the text stays well formed.
  // Draining the buffer makes room again.
  if (pending_.size() + event.size() > kMaxPendingTraceBytes) {
    ++dropped_;
    return;
  }
  // The separator goes before an event rather than after it, so no comma is left dangling
  // whichever event turns out to be the last.
  pending_ += firstEvent_ ? "" : ",\n";
  pending_ += event;
  firstEvent_ = false;
}

void TraceRecorder::nameTrack(std::uint64_t connId, std::string_view name) {
  auto e = eventBase("thread_name", "M", static_cast<std::int64_t>(connId), origin_);
  emit(e + ",\"args\":" + argsName(name) + "}");
}

// Covers connections first seen in the middle of a trace, whose peer is not known here; they are
// labelled by id, as in "connection #7".
void TraceRecorder::ensureTrackNamed(std::uint64_t connId) {
  if (tracks_.contains(connId)) return;
  tracks_[connId] = Track{};
  nameTrack(connId, "connection #" + std::to_string(connId));
}

// Repeats the fields of the begin event on the end event. Clearing open keeps the slice from being
// ended twice.
void TraceRecorder::closeSlice(std::uint64_t connId, Track& track, Clock::time_point at) {
  emit(eventBase("connection", "E", static_cast<std::int64_t>(connId), at) + track.sliceFields +
       "}");
  track.open = false;
  track.sliceFields = std::string();  // a long trace sees many connections come and go
}

void TraceRecorder::begin(Clock::time_point origin, std::int64_t pid) {
  std::lock_guard lock(mutex_);
  recording_ = true;
  origin_ = origin;
  pid_ = pid;
  pending_ = "[\n";
  firstEvent_ = true;
  dropped_ = 0;
  // Tracks of an earlier trace must go, or their connections would not be named again in this one.
  tracks_.clear();
  emit(eventBase("process_name", "M", kProcessTrack, origin) +
       ",\"args\":" + argsName(kProcessName) + "}");
  emit(eventBase("thread_name", "M", kProcessTrack, origin) + ",\"args\":" + argsName("server") +
       "}");
  emit(eventBase("tracing started", "i", kProcessTrack, origin) + ",\"s\":\"p\"}");
}

std::string TraceRecorder::takeOutput() {
  std::lock_guard lock(mutex_);
  std::string out;
  // firstEvent_ is left alone, so the next piece starts with the comma that joins it to this one.
  out.swap(pending_);
  return out;
}

void TraceRecorder::recordTaskCount(std::size_t tasks, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (!recording_) return;
  const auto args = JsonObject().number("tasks", static_cast<std::int64_t>(tasks)).str();
  emit(eventBase("live tasks", "C", kProcessTrack, at) + ",\"args\":" + args + "}");
}

std::string TraceRecorder::end(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (!recording_) return {};
  // Connections still open get their end event now, stamped with the stop time, so no begin is
  // left without an end. This comes before the dropped count is read because these events can be
  // dropped too.
  for (auto& [connId, track] : tracks_) {
    if (track.open) closeSlice(connId, track, at);
  }
  tracks_.clear();
  std::string stop = eventBase("tracing stopped", "i", kProcessTrack, at) + ",\"s\":\"p\"";
  if (dropped_ > 0) {
    stop += ",\"args\":" +
            JsonObject().number("dropped events", static_cast<std::int64_t>(dropped_)).str();
  }
  dropped_ = 0;
  // Appended directly instead of through emit: a full buffer must not swallow the closing bracket
  // or the dropped count.
  pending_ += (firstEvent_ ? "" : ",\n") + stop + "}\n]\n";
  recording_ = false;
  std::string out;
  out.swap(pending_);
  return out;
}

void TraceRecorder::connectionOpened(std::uint64_t connId, std::string_view peer) {
  std::lock_guard lock(mutex_);
  if (!recording_) return;
  // Must be checked before the lookup below, which creates the track and would make every
  // connection look already named.
  if (!tracks_.contains(connId)) nameTrack(connId, "connection " + std::string(peer));
  Track& track = tracks_[connId];
  track.open = true;
  track.sliceFields = ",\"cat\":\"net\",\"args\":" + JsonObject().text("peer", peer).str();
  emit(eventBase("connection", "B", static_cast<std::int64_t>(connId), now_()) + track.sliceFields +
       "}");
}

void TraceRecorder::connectionClosed(std::uint64_t connId) {
  std::lock_guard lock(mutex_);
  if (!recording_) return;
  ensureTrackNamed(connId);
  Track& track = tracks_[connId];
  if (track.open) {
    closeSlice(connId, track, now_());
  } else {
    // Opened before the trace began: there is no begin event to close.
    emit(eventBase("connection closed", "i", static_cast<std::int64_t>(connId), now_()) +
         ",\"cat\":\"net\",\"s\":\"t\"}");
  }
  // Connection ids are never reused and nothing of a connection follows its close: a trace
  // of many short connections holds only those still open.
  tracks_.erase(connId);
}

std::size_t TraceRecorder::trackCount() {
  std::lock_guard lock(mutex_);
  return tracks_.size();
}

void TraceRecorder::requestServed(std::uint64_t connId, std::string_view method,
                                  std::string_view path, int status, std::int64_t bodyBytes,
                                  Clock::time_point start, Clock::time_point end) {
  std::lock_guard lock(mutex_);
  if (!recording_) return;
  ensureTrackNamed(connId);
  // Both ends are clamped to the trace's start before subtracting. A request that began 5 ms
  // before the trace and ended 3 ms into it is shown at 0 with a duration of 3 ms, not 8.
  const auto dur = sinceOrigin(end) - sinceOrigin(start);
  const auto args = JsonObject()
                        .text("method", method)
                        .text("path", path)
                        .number("status", status)
                        .number("bytes", bodyBytes)
                        .str();
  emit(eventBase(std::string(method) + " " + std::string(path), "X",
                 static_cast<std::int64_t>(connId), start) +
       ",\"cat\":\"http\",\"dur\":" + jsonMicros(dur) + ",\"args\":" + args + "}");
}

void TraceRecorder::waited(std::uint64_t connId, std::string_view what, Clock::time_point start,
                           Clock::time_point end) {
  std::lock_guard lock(mutex_);
  if (!recording_) return;
  ensureTrackNamed(connId);
  const auto dur = sinceOrigin(end) - sinceOrigin(start);
  // Written as one complete event after the wait is over, so a wait still in progress when the
  // trace ends does not appear.
  emit(eventBase(what, "X", static_cast<std::int64_t>(connId), start) +
       ",\"cat\":\"wait\",\"dur\":" + jsonMicros(dur) + "}");
}

}  // namespace ombrix::cpprof
