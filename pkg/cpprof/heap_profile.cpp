/*
 * Turns the heap sampler's records into a structured profile or a text report. Both paths take a
 * copy from heapRecords, so the scaling and formatting here run after the sampler's lock is
 * released. Each record is scaled on its own from sampled counts to estimates, and both forms
 * carry the same four figures per stack.
 */
#include "pkg/cpprof/heap_profile.hpp"

#include <malloc.h>

#include <chrono>
#include <cmath>

#include "pkg/cpprof/heap_sampler.hpp"
#include "pkg/cpprof/profile_builder.hpp"
#include "pkg/cpprof/stack_text.hpp"
#include "pkg/cpprof/symbolizer.hpp"

namespace ombrix::cpprof {
namespace {

struct Estimate {
  std::int64_t objects = 0;
  std::int64_t bytes = 0;
};

// An allocation of size s is sampled with probability 1 - e^(-s/rate); dividing by that
// probability turns sampled counts into unbiased estimates of the real ones.
Estimate unsample(std::int64_t objects, std::int64_t bytes) {
  // Without this, zero objects would divide by zero, and zero bytes would make the sampling
  // probability zero.
  if (objects <= 0 || bytes <= 0) return {objects, bytes};
  const double average = static_cast<double>(bytes) / static_cast<double>(objects);
  // The record's average size stands in for s. If it equals the rate, the scale is 1 / (1 - e^-1),
  // about 1.58, so 10 sampled objects become 16.
  const double scale = 1.0 / (1.0 - std::exp(-average / static_cast<double>(kHeapSamplingRate)));
  return {static_cast<std::int64_t>(std::llround(static_cast<double>(objects) * scale)),
          static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) * scale))};
}

struct Scaled {
  Estimate alloc;
  Estimate inuse;
};

// Live figures are subtracted before scaling, because the objects still held may have a different
// average size, and so a different scale, from all those allocated.
Scaled scale(const HeapRecord& r) {
  return {unsample(r.allocObjects, r.allocBytes),
          unsample(r.allocObjects - r.freeObjects, r.allocBytes - r.freeBytes)};
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Live figures come first and totals in brackets, as in "1: 16 [2: 32]".
std::string counts(const Scaled& s) {
  return std::to_string(s.inuse.objects) + ": " + std::to_string(s.inuse.bytes) + " [" +
         std::to_string(s.alloc.objects) + ": " + std::to_string(s.alloc.bytes) + "]";
}

std::string mallocStatistics() {
  const auto m = mallinfo2();
  std::string out = "\n# malloc statistics\n";
  out += "# Arena = " + std::to_string(m.arena) + "\n";
  out += "# Mmapped = " + std::to_string(m.hblkhd) + "\n";
  out += "# InUse = " + std::to_string(m.uordblks) + "\n";
  out += "# Free = " + std::to_string(m.fordblks) + "\n";
  out += "# Releasable = " + std::to_string(m.keepcost) + "\n";
  return out;
}

}  // namespace

Profile heapProfile(HeapView view) {
  ProfileBuilder builder({{"alloc_objects", "count"},
                          {"alloc_space", "bytes"},
                          {"inuse_objects", "count"},
                          {"inuse_space", "bytes"}},
                         {"space", "bytes"}, kHeapSamplingRate, Symbolizer::global());
  for (const auto& r : heapRecords()) {
    const auto s = scale(r);
    // The values must follow the order of the sample types given to the builder above.
    builder.addStack(r.stack, {s.alloc.objects, s.alloc.bytes, s.inuse.objects, s.inuse.bytes});
  }
  Profile p = builder.build();
  p.timeNanos = nowNanos();
  // The view changes only this default; the samples are the same for both.
  if (view == HeapView::kAllAllocations) p.defaultSampleType = "alloc_space";
  return p;
}

std::string heapProfileText() {
  const auto records = heapRecords();
  Scaled total;
  std::string body;
  for (const auto& r : records) {
    const auto s = scale(r);
    // Summing the scaled figures keeps the header equal to the sum of the lines below it, which
    // scaling the raw totals would not. The body is gathered meanwhile because the header must
    // come first.
    total.alloc.objects += s.alloc.objects;
    total.alloc.bytes += s.alloc.bytes;
    total.inuse.objects += s.inuse.objects;
    total.inuse.bytes += s.inuse.bytes;
    body += counts(s) + addressList(r.stack) + "\n" + frameLines(r.stack) + "\n";
  }
  // The header's rate is written doubled, as readers of this form expect.
  return "heap profile: " + counts(total) + " @ heap/" + std::to_string(2 * kHeapSamplingRate) +
         "\n" + body + mallocStatistics();
}

}  // namespace ombrix::cpprof
