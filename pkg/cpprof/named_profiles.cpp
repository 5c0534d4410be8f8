/*
 * Holds the table of named profiles and writes them. A row supplies plain functions for the count,
 * the profile and the text, so a caller finds a row by name and passes it to writeNamedProfile,
 * which calls only the function that the format needs.
 */
#include "pkg/cpprof/named_profiles.hpp"

#include "pkg/cpprof/count_profiles.hpp"
#include "pkg/cpprof/gzip.hpp"
#include "pkg/cpprof/heap_profile.hpp"
#include "pkg/cpprof/heap_sampler.hpp"
#include "pkg/cpprof/profile_codec.hpp"
#include "pkg/cpprof/task_profile.hpp"
#include "pkg/cpprof/thread_create.hpp"

namespace ombrix::cpprof {
namespace {

// Serves the contention profiles, which share one build function and differ only in their text
// header.
std::size_t none() {
  return 0;
}

// The lambdas capture nothing, which lets them convert to function pointers. The rows allocs and
// heap share records, count and text; only the compressed form differs, by its view.
const NamedProfile kProfiles[] = {
    {"allocs", heapRecordCount, [] { return heapProfile(HeapView::kAllAllocations); },
     [](int) { return heapProfileText(); }},
    {"block", none, contentionProfile, [](int) { return contentionText("contention"); }},
    {kTaskProfileName, taskCount, taskProfile, taskProfileText},
    {"heap", heapRecordCount, [] { return heapProfile(HeapView::kLiveObjects); },
     [](int) { return heapProfileText(); }},
    {"mutex", none, contentionProfile, [](int) { return contentionText("mutex"); }},
    {"threadcreate", threadCreationCount, threadCreateProfile,
     [](int) { return threadCreateText(); }},
};

}  // namespace

std::span<const NamedProfile> namedProfiles() {
  return kProfiles;
}

const NamedProfile* findNamedProfile(std::string_view name) {
  for (const auto& p : kProfiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Result<std::string> writeCompressed(const Profile& p) {
  return gzipCompress(encodeProfile(p));
}

Result<std::string> writeNamedProfile(const NamedProfile& p, int debug) {
  // Text is returned uncompressed; only format 0 goes through gzip.
  if (debug != 0) return p.text(debug);
  return writeCompressed(p.build());
}

}  // namespace ombrix::cpprof
