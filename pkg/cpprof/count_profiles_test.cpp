/*
 * Checks the thread-creation, contention and heap profiles, in both their structured and text
 * forms. The thread test starts a thread of its own first; the heap test allocates enough memory
 * to be sampled before it takes the profiles.
 */
#include "pkg/cpprof/count_profiles.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/cpprof/heap_profile.hpp"
#include "pkg/cpprof/profile_codec.hpp"

namespace ombrix::cpprof {
namespace {

// Not inlined, so that the function keeps a symbol of its own for the test to find by name.
__attribute__((noinline)) void startWorkerThread() {
  std::thread worker([] {});
  // A std::thread still joinable when destroyed ends the process.
  worker.join();
  asm volatile("" ::: "memory");
}

bool anyFunctionNamed(const Profile& p, const std::string& needle) {
  for (const auto& f : p.functions) {
    // A substring is enough, since symbol names may carry a namespace and parameters.
    if (f.name.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(ThreadCreateProfile, NamesTheCodeThatStartedAThread) {
  startWorkerThread();
  const Profile p = threadCreateProfile();
  ASSERT_TRUE(validateProfile(p));
  EXPECT_EQ(p.sampleTypes, (std::vector<ValueType>{{"threadcreate", "count"}}));
  EXPECT_EQ(p.period, 1);
  std::int64_t total = 0;
  for (const auto& s : p.samples) total += s.values.at(0);
  // Only a lower bound: threads started elsewhere in the process may be counted too.
  EXPECT_GE(total, 1);
  EXPECT_TRUE(anyFunctionNamed(p, "startWorkerThread"));

  const std::string text = threadCreateText();
  EXPECT_TRUE(text.starts_with("threadcreate profile: total ")) << text;
  EXPECT_NE(text.find("startWorkerThread()+0x"), std::string::npos) << text;
}

TEST(ContentionProfiles, AreValidAndEmpty) {
  const Profile p = contentionProfile();
  ASSERT_TRUE(validateProfile(p));
  EXPECT_TRUE(p.samples.empty());
  EXPECT_EQ(p.sampleTypes,
            (std::vector<ValueType>{{"contentions", "count"}, {"delay", "nanoseconds"}}));
  // Mappings are expected even with no sample to refer to them.
  EXPECT_FALSE(p.mappings.empty());
  EXPECT_EQ(contentionText("contention"), "--- contention:\ncycles/second=1000000000\n");
  EXPECT_EQ(contentionText("mutex"), "--- mutex:\ncycles/second=1000000000\nsampling period=0\n");
}

TEST(HeapProfile, CarriesFourSampleTypesAndTheViewsDefault) {
  std::vector<std::unique_ptr<char[]>> keep;
  // 4096 blocks of 4096 bytes make 16 MiB, 32 times the 512 KiB sampling period, and keep holds
  // them so the live view has something to show.
  for (int i = 0; i < 4096; ++i) keep.emplace_back(new char[4096]);
  const Profile heap = heapProfile(HeapView::kLiveObjects);
  const Profile allocs = heapProfile(HeapView::kAllAllocations);
  for (const Profile* p : {&heap, &allocs}) {
    ASSERT_TRUE(validateProfile(*p));
    EXPECT_EQ(p->sampleTypes, (std::vector<ValueType>{{"alloc_objects", "count"},
                                                      {"alloc_space", "bytes"},
                                                      {"inuse_objects", "count"},
                                                      {"inuse_space", "bytes"}}));
    EXPECT_EQ(p->periodType, (ValueType{"space", "bytes"}));
    EXPECT_EQ(p->period, 512 * 1024);
    EXPECT_FALSE(p->samples.empty());
  }
  EXPECT_EQ(heap.defaultSampleType, "");
  EXPECT_EQ(allocs.defaultSampleType, "alloc_space");
  const std::string text = heapProfileText();
  EXPECT_TRUE(text.starts_with("heap profile: ")) << text.substr(0, 200);
  // The header's 1048576 is twice the period of 524288 bytes.
  EXPECT_NE(text.find(" @ heap/1048576\n"), std::string::npos);
  EXPECT_NE(text.find("# malloc statistics"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::cpprof
