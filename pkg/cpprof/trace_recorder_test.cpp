/*
 * Drives a TraceRecorder by hand with a fake clock and compares the JSON text it returns: the
 * exact format, the pairing of begin and end events, silence outside a recording, and the release
 * of per-connection entries. Each test calls begin, feeds events, then joins takeOutput and end
 * into one trace. Connection openings and closings take their time from the shared fakeNow, while
 * requests, waits and task counts bring their own. The helpers pick events and fields out by text
 * search instead of a JSON parser, so they rely on one event per line and a fixed field order.
 */
#include "pkg/cpprof/trace_recorder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ombrix::cpprof {
namespace {

using Clock = TraceRecorder::Clock;
using std::chrono::microseconds;

// Far from zero, so that a time not made relative to the origin would stand out, and events can be
// dated before it.
const Clock::time_point kOrigin = Clock::time_point(std::chrono::hours(1000));
// Shared by the tests and not reset between them: a test that checks the time of a connection
// event must set it first.
Clock::time_point fakeNow = kOrigin;
// NowFn is a plain function pointer and can carry no state, so the time it returns has to live in
// a global.
Clock::time_point readFakeClock() {
  return fakeNow;
}

TEST(TraceRecorder, WritesOneNestedTrackPerConnection) {
  TraceRecorder rec(&readFakeClock);
  rec.begin(kOrigin, 42);
  fakeNow = kOrigin + microseconds(1000);
  rec.connectionOpened(3, "127.0.0.1:5000");
  rec.waited(3, "waiting for a request", kOrigin + microseconds(1000),
             kOrigin + microseconds(2000));
  // Taking output halfway shows where the separator goes: this piece ends without a comma and the
  // next one starts with it, so the pieces join into one valid array.
  const std::string first = rec.takeOutput();
  // The quote in the path must be escaped in both the name and the args. From 2,000,000 ns to
  // 2,500,500 ns gives a dur of 500.500 microseconds.
  rec.requestServed(3, "GET", "/a\"b", 200, 12, kOrigin + microseconds(2000),
                    kOrigin + std::chrono::nanoseconds(2'500'500));
  fakeNow = kOrigin + microseconds(3000);
  // An end event here would have no begin event to pair with, so an instant event is expected
  // instead, on a track named by the id because the peer is unknown.
  rec.connectionClosed(7);  // opened before the trace began
  // The start lies 500 microseconds before the origin and is expected as ts 0.000, with dur
  // counted from there: 250.000, not 750.000.
  rec.requestServed(5, "HEAD", "/", 404, 0, kOrigin - microseconds(500),
                    kOrigin + microseconds(250));
  const std::string rest = rec.takeOutput() + rec.end(kOrigin + microseconds(10'000));

  EXPECT_EQ(
      first,
      "[\n"
      R"({"name":"process_name","ph":"M","ts":0.000,"pid":42,"tid":0,"args":{"name":"ombrix"}},)"
      "\n"
      R"({"name":"thread_name","ph":"M","ts":0.000,"pid":42,"tid":0,"args":{"name":"server"}},)"
      "\n"
      R"({"name":"tracing started","ph":"i","ts":0.000,"pid":42,"tid":0,"s":"p"},)"
      "\n"
      R"({"name":"thread_name","ph":"M","ts":0.000,"pid":42,"tid":3,"args":{"name":"connection 127.0.0.1:5000"}},)"
      "\n"
      R"({"name":"connection","ph":"B","ts":1000.000,"pid":42,"tid":3,"cat":"net","args":{"peer":"127.0.0.1:5000"}},)"
      "\n"
      R"({"name":"waiting for a request","ph":"X","ts":1000.000,"pid":42,"tid":3,"cat":"wait","dur":1000.000})");
  EXPECT_EQ(
      rest,
      ",\n"
      R"({"name":"GET /a\"b","ph":"X","ts":2000.000,"pid":42,"tid":3,"cat":"http","dur":500.500,"args":{"method":"GET","path":"/a\"b","status":200,"bytes":12}},)"
      "\n"
      R"({"name":"thread_name","ph":"M","ts":0.000,"pid":42,"tid":7,"args":{"name":"connection #7"}},)"
      "\n"
      R"({"name":"connection closed","ph":"i","ts":3000.000,"pid":42,"tid":7,"cat":"net","s":"t"},)"
      "\n"
      R"({"name":"thread_name","ph":"M","ts":0.000,"pid":42,"tid":5,"args":{"name":"connection #5"}},)"
      "\n"
      R"({"name":"HEAD /","ph":"X","ts":0.000,"pid":42,"tid":5,"cat":"http","dur":250.000,"args":{"method":"HEAD","path":"/","status":404,"bytes":0}},)"
      "\n"
      R"({"name":"connection","ph":"E","ts":10000.000,"pid":42,"tid":3,"cat":"net","args":{"peer":"127.0.0.1:5000"}},)"
      "\n"
      R"({"name":"tracing stopped","ph":"i","ts":10000.000,"pid":42,"tid":0,"s":"p"})"
      "\n"
      "]\n");
}

// The event lines of a trace with one event per line.
std::vector<std::string> eventLines(const std::string& trace) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < trace.size()) {
    const auto next = trace.find('\n', pos);
    // On a last line without a newline next is npos, and substr cuts the oversized length down to
    // what is left.
    std::string line = trace.substr(pos, next - pos);
    if (line.ends_with(",")) line.pop_back();
    // Leaves out the lines that hold only the array's brackets.
    if (line.starts_with("{")) lines.push_back(line);
    pos = next == std::string::npos ? trace.size() : next + 1;
  }
  return lines;
}

// A field's raw JSON text in an event line written by the recorder.
std::string rawField(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  // Skips the key, its two quotes and the colon: 5 characters for ph, which lands on the value's
  // opening quote, so strings come back with their quotes on.
  const auto start = at + key.size() + 3;
  // A value containing a comma or a closing brace would be cut short; ph and tid, the fields read
  // here, contain neither.
  const auto end = line.find_first_of(",}", start);
  return line.substr(start, end - start);
}

// What follows the time, process and track: name and the rest must match between a slice's
// begin and end events, as viewers that pair them by name and arguments require.
std::string sliceIdentity(const std::string& line) {
  const auto name = line.substr(0, line.find(",\"ph\""));
  // The comma that ends the tid value. A line with "tid":11,"cat":"net" keeps everything from
  // ,"cat" on; a line that ends with its tid keeps the name alone.
  const auto afterTrack = line.find(",", line.find("\"tid\":"));
  return name + (afterTrack == std::string::npos ? "" : line.substr(afterTrack));
}

TEST(TraceRecorder, EveryEndEventRepeatsItsBeginEvent) {
  TraceRecorder rec(&readFakeClock);
  rec.begin(kOrigin, 9);
  // Each connection gets a different peer, so an end event carrying another connection's args
  // would not match. They close in the order 12, 11, 13, unlike the order of opening.
  const std::uint64_t ids[] = {11, 12, 13};
  for (std::size_t i = 0; i < 3; ++i) {
    fakeNow = kOrigin + microseconds(100 * (i + 1));
    rec.connectionOpened(ids[i], "10.0.0." + std::to_string(i + 1) + ":4000");
  }
  fakeNow = kOrigin + microseconds(500);
  rec.requestServed(12, "GET", "/x", 200, 3, kOrigin + microseconds(300),
                    kOrigin + microseconds(400));
  rec.connectionClosed(12);
  fakeNow = kOrigin + microseconds(600);
  rec.connectionClosed(11);
  // 13 stays open until the trace ends.
  const auto lines = eventLines(rec.takeOutput() + rec.end(kOrigin + microseconds(700)));

  std::map<std::string, std::vector<std::string>> open;  // track -> begin events
  int ends = 0;
  for (const auto& line : lines) {
    const auto phase = rawField(line, "ph");
    const auto track = rawField(line, "tid");
    if (phase == "\"B\"") open[track].push_back(line);
    if (phase != "\"E\"") continue;
    ++ends;
    // Must stop the test on failure, since back() and pop_back() on an empty vector are undefined.
    ASSERT_FALSE(open[track].empty()) << line;
    EXPECT_EQ(sliceIdentity(line), sliceIdentity(open[track].back()));
    open[track].pop_back();
  }
  // Keeps the test from passing on a trace without any slices, where the loop would compare
  // nothing.
  EXPECT_EQ(ends, 3);
  for (const auto& [track, begins] : open) EXPECT_TRUE(begins.empty()) << track;
}

TEST(TraceRecorder, IgnoresEventsOutsideARecording) {
  TraceRecorder rec(&readFakeClock);
  rec.connectionOpened(1, "x");
  rec.recordTaskCount(3, kOrigin);
  EXPECT_EQ(rec.takeOutput(), "");
  // Without a begin there is no array to close, so not even the bracket may come out.
  EXPECT_EQ(rec.end(kOrigin), "");
  rec.begin(kOrigin, 1);
  rec.recordTaskCount(3, kOrigin + microseconds(5));
  const auto out = rec.takeOutput() + rec.end(kOrigin + microseconds(6));
  EXPECT_NE(
      out.find(R"({"name":"live tasks","ph":"C","ts":5.000,"pid":1,"tid":0,"args":{"tasks":3}})"),
      std::string::npos)
      << out;
  rec.connectionClosed(1);  // after the end: nothing
  EXPECT_EQ(rec.takeOutput(), "");
}

TEST(TraceRecorder, HoldsOnlyTheConnectionsStillOpen) {
  TraceRecorder rec(&readFakeClock);
  rec.begin(kOrigin, 1);
  const auto traced = [&](std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t id = first; id < first + count; ++id) {
      rec.connectionOpened(id, "10.0.0.1:4000");
      rec.requestServed(id, "GET", "/", 200, 1, kOrigin, kOrigin);
      rec.connectionClosed(id);
    }
  };
  // Ids 100 to 1099, each opened, used and closed before the next, so no entry may remain.
  traced(100, 1000);
  rec.connectionClosed(7);  // opened before the trace began
  EXPECT_EQ(rec.trackCount(), 0u);
  rec.connectionOpened(2000, "10.0.0.2:4000");
  // The wait alone creates an entry, so this connection counts beside 2000 although its opening
  // was never seen.
  rec.waited(2001, "waiting for a request", kOrigin, kOrigin);  // opened before the trace
  EXPECT_EQ(rec.trackCount(), 2u);
  const std::string out = rec.takeOutput() + rec.end(kOrigin + microseconds(9));
  EXPECT_EQ(rec.trackCount(), 0u);
  // The slice still open at the end is closed by it, and the connections that came and went
  // kept their tracks' names.
  EXPECT_NE(out.find(R"({"name":"connection","ph":"E","ts":9.000,"pid":1,"tid":2000,)"),
            std::string::npos);
  // In a begin event cat stands between tid and args, so this text matches the event that names
  // the track of 1099, the last id of the first batch.
  EXPECT_NE(out.find(R"("tid":1099,"args":{"name":"connection 10.0.0.1:4000"}})"),
            std::string::npos);
  // The next trace starts with nothing of the last one.
  rec.begin(kOrigin, 1);
  traced(3000, 10);
  EXPECT_EQ(rec.trackCount(), 0u);
  rec.end(kOrigin);
}

}  // namespace
}  // namespace ombrix::cpprof
