// The replacement operator new/delete and the sampler behind them.
//
// The fast path costs one thread-local subtraction per allocation and one table probe per
// release. The sampler's own bookkeeping uses malloc directly (MallocAllocator), never
// operator new, so sampling cannot recurse; a thread-local flag still marks the sampler's
// critical sections so that any allocation made inside them (by code we call) is neither
// sampled nor looked up, which would otherwise take the sampler's lock twice.
#include "pkg/cpprof/heap_sampler.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "pkg/threadblocks/thread_blocks.hpp"

namespace ombrix::cpprof {
namespace {

// Counting filter over released addresses: a zero count proves an address was never
// sampled, which spares almost every delete the lock. Deletes read only a bitmap of the
// counts that are not zero (2 KiB, which stays in the nearest cache), so that a delete costs
// a hash and one load: a few hundred live samples leave all but about one delete in a
// hundred on that path. Counts and bits change only under the sampler's lock.
constexpr std::size_t kFilterSlots = std::size_t{1} << 14;

template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) std::abort();  // the sampler cannot report failure from inside new
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <typename U>
  bool operator==(const MallocAllocator<U>&) const {
    return true;
  }
};

using Stack = std::array<std::uintptr_t, kMaxStackDepth>;

struct StackKey {
  Stack pcs{};
  std::size_t depth = 0;
  bool operator==(const StackKey& o) const {
    return depth == o.depth && std::equal(pcs.begin(), pcs.begin() + depth, o.pcs.begin());
  }
};

struct StackKeyHash {
  std::size_t operator()(const StackKey& k) const noexcept {
    std::size_t h = k.depth;
    for (std::size_t i = 0; i < k.depth; ++i) h = (h ^ k.pcs[i]) * 0x100000001b3ULL;
    return h;
  }
};

struct Bucket {
  std::int64_t allocObjects = 0, allocBytes = 0, freeObjects = 0, freeBytes = 0;
};

struct LiveObject {
  Bucket* bucket;
  std::size_t size;
};

template <typename K, typename V, typename H = std::hash<K>>
using MallocMap =
    std::unordered_map<K, V, H, std::equal_to<K>, MallocAllocator<std::pair<const K, V>>>;

struct SamplerState {
  std::mutex mutex;
  MallocMap<StackKey, Bucket, StackKeyHash> buckets;  // node-based: Bucket addresses stay put
  MallocMap<void*, LiveObject> live;
};

std::array<std::uint16_t, kFilterSlots> filter{};
std::array<std::atomic<std::uint64_t>, kFilterSlots / 64> filterBits{};

bool mayBeSampled(std::size_t slot) {
  return filterBits[slot / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (slot % 64));
}
void countSampled(std::size_t slot) {
  if (filter[slot]++ == 0)
    filterBits[slot / 64].fetch_or(std::uint64_t{1} << (slot % 64), std::memory_order_relaxed);
}
void uncountSampled(std::size_t slot) {
  if (--filter[slot] == 0)
    filterBits[slot / 64].fetch_and(~(std::uint64_t{1} << (slot % 64)), std::memory_order_relaxed);
}

struct ThreadSampler {
  std::uint64_t allocations;  // every operator new of the thread, sampled or not
  std::int64_t bytesUntilSample;
  std::uint64_t rng;
  bool started;
  bool busy;  // inside the sampler's critical section
};
constinit thread_local ThreadSampler threadSampler{0, 0, 0, false, false};

SamplerState& state() {
  // Built in static storage and never destroyed: allocations go on during exit.
  alignas(SamplerState) static unsigned char storage[sizeof(SamplerState)];
  static SamplerState* s = new (storage) SamplerState;
  return *s;
}

std::size_t filterSlot(const void* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  return v % kFilterSlots;
}

// Exponentially distributed gaps give every allocated byte the same chance of being
// sampled, whatever the sizes of the allocations around it.
std::int64_t drawGap(ThreadSampler& t) {
  t.rng ^= t.rng << 13;
  t.rng ^= t.rng >> 7;
  t.rng ^= t.rng << 17;
  const double u = (static_cast<double>(t.rng >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  return static_cast<std::int64_t>(-std::log(u) * static_cast<double>(kHeapSamplingRate)) + 1;
}

void startThread(ThreadSampler& t) {
  t.started = true;
  t.rng = reinterpret_cast<std::uintptr_t>(&t) * 0x9e3779b97f4a7c15ULL ^
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (t.rng == 0) t.rng = 1;
  t.bytesUntilSample = drawGap(t);
}

class BusyScope {
 public:
  BusyScope() : was_(threadSampler.busy) { threadSampler.busy = true; }
  ~BusyScope() { threadSampler.busy = was_; }

 private:
  bool was_;
};

__attribute__((noinline)) void recordSample(void* p, std::size_t size, std::uintptr_t fp) {
  BusyScope busy;
  StackKey key;
  key.depth = captureCallers(fp, key.pcs);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  Bucket& bucket = s.buckets[key];
  bucket.allocObjects += 1;
  bucket.allocBytes += static_cast<std::int64_t>(size);
  auto [it, inserted] = s.live.try_emplace(p, LiveObject{&bucket, size});
  if (!inserted) it->second = {&bucket, size};  // released unseen; count it afresh
  if (inserted) countSampled(filterSlot(p));
}

// A release of an address that may have been sampled: counted off its stack's bucket when
// it was.
__attribute__((noinline)) void forgetSample(void* p, std::size_t slot) {
  BusyScope busy;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.live.find(p);
  if (it == s.live.end()) return;
  it->second.bucket->freeObjects += 1;
  it->second.bucket->freeBytes += static_cast<std::int64_t>(it->second.size);
  s.live.erase(it);
  uncountSampled(slot);
}

inline void noteRelease(void* p) {
  const std::size_t slot = filterSlot(p);
  if (mayBeSampled(slot) && !threadSampler.busy) forgetSample(p, slot);
}

// Inlined into each operator new, so the frame it reads is the operator's own and the
// recorded stack starts at the code that asked for memory.
__attribute__((always_inline)) inline void maybeSample(void* p, std::size_t size) {
  ThreadSampler& t = threadSampler;
  ++t.allocations;
  if (p == nullptr || t.busy) return;
  if (!t.started) startThread(t);
  t.bytesUntilSample -= static_cast<std::int64_t>(size);
  if (t.bytesUntilSample > 0) return;
  t.bytesUntilSample = drawGap(t);
  recordSample(p, size, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

// What the common path cannot do: aligned blocks, and the new handler's loop when memory
// runs out. Out of line, so that every operator new stays small.
__attribute__((noinline)) void* allocateSlowly(std::size_t size, std::size_t alignment) {
  for (;;) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = threadblocks::takeBlock(size);
    } else if (posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

inline void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t))
    if (void* p = threadblocks::takeBlock(size)) return p;
  return allocateSlowly(size, alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  noteRelease(p);
  threadblocks::giveBlock(p);
}

// A release that names the size it was allocated with.
void releaseSized(void* p, std::size_t size) {
  if (p == nullptr) return;
  noteRelease(p);
  threadblocks::giveSizedBlock(p, size);
}

}  // namespace

std::vector<HeapRecord> heapRecords() {
  std::vector<HeapRecord> out;
  BusyScope busy;  // the copies below allocate: not sampled, not looked up

  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (const auto& [key, b] : s.buckets) {
    HeapRecord r;
    r.allocObjects = b.allocObjects;
    r.allocBytes = b.allocBytes;
    r.freeObjects = b.freeObjects;
    r.freeBytes = b.freeBytes;
    out.push_back(std::move(r));
    out.back().stack.assign(key.pcs.begin(), key.pcs.begin() + key.depth);
  }
  return out;
}

std::size_t heapRecordCount() {
  BusyScope busy;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.buckets.size();
}

std::uint64_t allocationsOnThisThread() {
  return threadSampler.allocations;
}

void releaseFreeMemory() {
  threadblocks::releaseThreadBlocks();
  malloc_trim(0);
}

}  // namespace ombrix::cpprof

using ombrix::cpprof::allocate;
using ombrix::cpprof::allocateOrThrow;
using ombrix::cpprof::maybeSample;
using ombrix::cpprof::release;
using ombrix::cpprof::releaseSized;

namespace {
constexpr std::size_t kDefaultAlignment = alignof(std::max_align_t);
std::size_t toSize(std::align_val_t a) {
  return static_cast<std::size_t>(a);
}
}  // namespace

void* operator new(std::size_t size) {
  void* p = allocateOrThrow(size, kDefaultAlignment);
  maybeSample(p, size);
  return p;
}
void* operator new[](std::size_t size) {
  void* p = allocateOrThrow(size, kDefaultAlignment);
  maybeSample(p, size);
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = allocate(size, kDefaultAlignment);
  maybeSample(p, size);
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  void* p = allocate(size, kDefaultAlignment);
  maybeSample(p, size);
  return p;
}
void* operator new(std::size_t size, std::align_val_t a) {
  void* p = allocateOrThrow(size, toSize(a));
  maybeSample(p, size);
  return p;
}
void* operator new[](std::size_t size, std::align_val_t a) {
  void* p = allocateOrThrow(size, toSize(a));
  maybeSample(p, size);
  return p;
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  void* p = allocate(size, toSize(a));
  maybeSample(p, size);
  return p;
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  void* p = allocate(size, toSize(a));
  maybeSample(p, size);
  return p;
}

void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t size) noexcept {
  releaseSized(p, size);
}
void operator delete[](void* p, std::size_t size) noexcept {
  releaseSized(p, size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
