#include "pkg/cpprof/stack_walk.hpp"

#include <unwind.h>

#include <algorithm>
#include <iterator>

#include "pkg/cpprof/code_ranges.hpp"
#include "pkg/cpprof/safe_memory.hpp"

namespace ombrix::cpprof {
namespace {

// A frame larger than this is taken as a sign that the chain has gone astray.
constexpr std::uintptr_t kMaxFrameSpan = 16 * 1024 * 1024;

struct FrameRecord {
  std::uintptr_t next;
  std::uintptr_t returnAddress;
};

}  // namespace

std::size_t walkFramePointers(std::uintptr_t fp, std::span<std::uintptr_t> out,
                              const WalkBounds& bounds) {
  // The first record belongs to the interrupted function or one of its callers, so it lies
  // a little above the stack pointer; each later one lies above the one before.
  if (bounds.stackPointer != 0 &&
      (fp < bounds.stackPointer || fp - bounds.stackPointer > kMaxFrameSpan)) {
    return 0;
  }
  std::size_t depth = 0;
  while (depth < out.size() && fp != 0 && fp % alignof(std::uintptr_t) == 0) {
    FrameRecord record;
    if (!readMemorySafely(fp, &record, sizeof record)) break;
    if (record.returnAddress == 0) break;
    if (bounds.code != nullptr && !bounds.code->contains(record.returnAddress)) break;
    out[depth++] = record.returnAddress;
    if (record.next <= fp || record.next - fp > kMaxFrameSpan) break;
    fp = record.next;
  }
  return depth;
}

namespace {

constexpr std::size_t kWord = sizeof(std::uintptr_t);
// The scan reads this many words at a time; a chunk never crosses a page boundary.
constexpr std::size_t kChunkWords = 32;

#if defined(__x86_64__)
// The length of a "call r/m64" (0xFF /2) from its ModRM and SIB bytes, with the
// displacement they ask for.
std::size_t indirectCallLength(unsigned modrm, unsigned sib) {
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return 2;
  std::size_t length = 2;
  if (rm == 4) {
    ++length;                                     // SIB
    if (mod == 0 && (sib & 7) == 5) length += 4;  // no base: disp32
  }
  if (mod == 1) length += 1;
  if (mod == 2 || (mod == 0 && rm == 5)) length += 4;
  return length;
}
#endif

// Whether the instruction that ends just before ret is a call, so that ret is a return
// address rather than a code pointer that happens to lie on the stack.
bool followsCall(std::uintptr_t ret) {
#if defined(__x86_64__)
  unsigned char b[8];
  if (ret < sizeof b || !readMemorySafely(ret - sizeof b, b, sizeof b)) return false;
  const auto before = [&](std::size_t back) -> unsigned { return b[sizeof b - back]; };
  if (before(5) == 0xE8) return true;  // call rel32
  for (std::size_t back = 2; back <= 7; ++back) {
    if (before(back) != 0xFF || ((before(back - 1) >> 3) & 7) != 2) continue;
    const unsigned sib = back >= 3 ? before(back - 2) : 0;
    if (indirectCallLength(before(back - 1), sib) == back) return true;
  }
  return false;
#elif defined(__aarch64__)
  std::uint32_t insn = 0;
  if (ret < 4 || !readMemorySafely(ret - 4, &insn, sizeof insn)) return false;
  return (insn & 0xFC000000u) == 0x94000000u ||  // bl
         (insn & 0xFFFFFC1Fu) == 0xD63F0000u;    // blr
#else
  (void)ret;
  return false;
#endif
}

// A frame record at v, lying above the stack slot `above`, that holds a return address into
// code and links upwards (or ends the chain).
bool plausibleRecord(std::uintptr_t v, std::uintptr_t above, const CodeRanges& code) {
  if (v % alignof(std::uintptr_t) != 0 || v <= above || v - above > kMaxFrameSpan) return false;
  FrameRecord record;
  if (!readMemorySafely(v, &record, sizeof record)) return false;
  return code.contains(record.returnAddress) && (record.next == 0 || record.next > v);
}

struct LibraryEntry {
  std::size_t slot = 0;  // index of the return address among the scanned words
  std::uintptr_t returnAddress = 0;
};

// Reads the words above sp, chunk by chunk, until the return address of a call from the
// program's own code turns up, a chunk is unreadable or the bound is reached.
std::size_t scanForEntry(std::uintptr_t sp, const CodeRanges& ownCode,
                         std::span<std::uintptr_t, kLibraryScanWords> words, LibraryEntry& entry) {
  std::size_t count = 0;
  while (count < words.size()) {
    const std::uintptr_t at = sp + count * kWord;
    const std::uintptr_t chunkEnd = (at / (kChunkWords * kWord) + 1) * (kChunkWords * kWord);
    const std::size_t n = std::min((chunkEnd - at) / kWord, words.size() - count);
    if (!readMemorySafely(at, &words[count], n * kWord)) break;
    for (std::size_t i = count; i < count + n; ++i) {
      if (ownCode.contains(words[i]) && followsCall(words[i])) {
        entry = {i, words[i]};
        return i;
      }
    }
    count += n;
  }
  return count;
}

}  // namespace

std::size_t walkInterruptedStack(const InterruptedAt& at, const CodeRanges& ownCode,
                                 const CodeRanges& allCode, std::span<std::uintptr_t> out) {
  if (out.empty()) return 0;
  out[0] = at.pc;
  std::size_t depth = 1;
  std::uintptr_t fp = at.fp;
  std::uintptr_t floor = at.sp;
  if (!ownCode.contains(at.pc) && at.sp % kWord == 0) {
    std::uintptr_t words[kLibraryScanWords];
    LibraryEntry entry;
    scanForEntry(at.sp, ownCode, words, entry);
    if (entry.returnAddress != 0) {
      if (depth < out.size()) out[depth++] = entry.returnAddress;
      const std::uintptr_t slot = at.sp + entry.slot * kWord;
      // The caller's frame record lies above the return address; a library that needs the
      // register pushed the caller's value below it, most likely close to it.
      fp = 0;
      if (plausibleRecord(at.fp, slot, allCode)) {
        fp = at.fp;
      } else {
        for (std::size_t i = entry.slot; i-- > 0;) {
          if (plausibleRecord(words[i], slot, allCode)) {
            fp = words[i];
            break;
          }
        }
      }
      floor = slot;
    }
  }
  if (fp == 0) return depth;
  return depth + walkFramePointers(fp, out.subspan(depth), {floor, &allCode});
}

namespace {

struct UnwindWalk {
  std::uintptr_t lowestCallSite;  // frames that made their call below this are skipped
  std::span<std::uintptr_t> out;
  std::size_t depth = 0;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* arg) {
  auto& walk = *static_cast<UnwindWalk*>(arg);
  const auto ip = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  if (ip == 0 || walk.depth >= walk.out.size()) return _URC_END_OF_STACK;
  // With each frame the unwinder reports the call-frame address of the frame it called:
  // where this frame's stack pointer stood when it made the call.
  if (static_cast<std::uintptr_t>(_Unwind_GetCFA(context)) < walk.lowestCallSite) {
    return _URC_NO_REASON;
  }
  walk.out[walk.depth++] = ip;
  return _URC_NO_REASON;
}

}  // namespace

std::size_t captureCallers(std::uintptr_t fp, std::span<std::uintptr_t> out) {
  // The function's own call-frame address - where its caller's stack pointer stood at the
  // call - lies just above the return address and the saved frame pointer: fp + 16. Its
  // callers made their calls there or higher up; it and its callees, lower down.
  UnwindWalk walk{fp + 2 * sizeof(std::uintptr_t), out};
  _Unwind_Backtrace(onFrame, &walk);
  return walk.depth;
}

__attribute__((noinline)) std::size_t captureStack(std::span<std::uintptr_t> out) {
  const auto n = captureCallers(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), out);
  asm volatile("" ::: "memory");  // keeps this frame: no tail call
  return n;
}

}  // namespace ombrix::cpprof
