/*
 * Turns the server's live tasks into a profile, either as a built Profile or as text. The grouped
 * forms make a two-frame stack of each task and count equal stacks, while the detailed text prints
 * one block per task. Each public call takes its own snapshot, so results of two calls may differ.
 */
#include "pkg/cpprof/task_profile.hpp"

#include <chrono>
#include <map>

#include "pkg/cpprof/profile_builder.hpp"
#include "pkg/cpprof/symbolizer.hpp"
#include "pkg/httpserver/tasks.hpp"

namespace ombrix::cpprof {
namespace {

using TaskStack = std::vector<std::string>;  // innermost first

// The state is the innermost frame, so tasks of the same name that wait for different things are
// counted apart.
TaskStack stackOf(const httpserver::TaskInfo& t) {
  return {t.state, t.name};
}

// The map sorts by state and then name, so the order of the tasks does not affect the output.
std::map<TaskStack, std::int64_t> countTasks(const std::vector<httpserver::TaskInfo>& tasks) {
  std::map<TaskStack, std::int64_t> counts;
  for (const auto& t : tasks) ++counts[stackOf(t)];
  return counts;
}

// ", 3 minutes" once a task has waited a minute or more.
std::string waitedFor(const httpserver::TaskInfo& t) {
  // The cast truncates: 59 seconds give no text, 119 seconds give ", 1 minute".
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - t.since)
          .count();
  if (minutes < 1) return {};
  return ", " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

std::string countedText(const std::vector<httpserver::TaskInfo>& tasks) {
  std::string out =
      std::string(kTaskProfileName) + " profile: total " + std::to_string(tasks.size()) + "\n";
  for (const auto& [stack, count] : countTasks(tasks)) {
    out += std::to_string(count) + " @\n";
    for (const auto& frame : stack) out += "#\t" + frame + "\n";
    out += "\n";
  }
  return out;
}

std::string dumpText(const std::vector<httpserver::TaskInfo>& tasks) {
  std::string out;
  for (const auto& t : tasks) {
    out += std::string(kTaskProfileName) + " " + std::to_string(t.id) + " [" + t.state +
           waitedFor(t) + "]:\n" + t.name + "\n\n";
  }
  return out;
}

}  // namespace

std::size_t taskCount() {
  return httpserver::liveTasks().size();
}

Profile taskProfile() {
  ProfileBuilder builder({{kTaskProfileName, "count"}}, {kTaskProfileName, "count"}, 1,
                         Symbolizer::global());
  for (const auto& [stack, count] : countTasks(httpserver::liveTasks())) {
    builder.addNamedStack(stack, {count});
  }
  Profile p = builder.build();
  // Wall-clock time since the epoch, unlike the steady clock that measures the waits.
  p.timeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return p;
}

std::string taskProfileText(int debug) {
  // One snapshot serves both the total and the stacks, so the counts add up to the total.
  const auto tasks = httpserver::liveTasks();
  return debug >= 2 ? dumpText(tasks) : countedText(tasks);
}

}  // namespace ombrix::cpprof
