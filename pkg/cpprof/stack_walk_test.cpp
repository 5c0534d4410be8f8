// The frame-pointer walk against hand-built chains: where it must stop.
#include "pkg/cpprof/stack_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

#include "pkg/cpprof/code_ranges.hpp"
#include "pkg/cpprof/safe_memory.hpp"

namespace ombrix::cpprof {
namespace {

constexpr std::uintptr_t kCodeStart = 0x400000, kCodeLimit = 0x500000;
constexpr std::uintptr_t kInCode1 = 0x401000, kInCode2 = 0x402000, kInCode3 = 0x403000;
// Eight bytes of a file name, as a listing leaves them on the stack: no code is there.
constexpr std::uintptr_t kAsciiWord = 0x4234784a6e75322d;

// Frame records laid out like a real stack: four records of two words each, ascending, each
// pointing at the next; the last one ends the chain with a null link.
struct FakeStack {
  std::array<std::uintptr_t, 8> words{};
  explicit FakeStack(std::array<std::uintptr_t, 4> returnAddresses) {
    for (std::size_t i = 0; i < 4; ++i) {
      words[2 * i] = i + 1 < 4 ? address(i + 1) : 0;
      words[2 * i + 1] = returnAddresses[i];
    }
  }
  std::uintptr_t address(std::size_t record) const {
    return reinterpret_cast<std::uintptr_t>(&words[2 * record]);
  }
};

TEST(WalkFramePointers, EndsAtTheFirstReturnAddressOutsideTheCode) {
  initSafeMemory();
  CodeRanges code;
  code.assign({{kCodeStart, kCodeLimit}});
  struct Case {
    const char* name;
    std::array<std::uintptr_t, 4> returns;
    std::size_t want;
  };
  const Case cases[] = {
      {"all in code", {kInCode1, kInCode2, kInCode3, kInCode1}, 4},
      {"data word second", {kInCode1, kAsciiWord, kInCode3, kInCode1}, 1},
      {"small number third", {kInCode1, kInCode2, 0x841f0e, kInCode1}, 2},
      {"data word first", {kAsciiWord, kInCode2, kInCode3, kInCode1}, 0},
      {"just past the code", {kInCode1, kCodeLimit, kInCode3, kInCode1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStack stack(c.returns);
    std::uintptr_t out[8];
    const auto n = walkFramePointers(stack.address(0), out, {stack.address(0), &code});
    ASSERT_EQ(n, c.want);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], c.returns[i]);
  }
}

TEST(WalkFramePointers, WithoutBoundsEveryWordIsTaken) {
  initSafeMemory();
  FakeStack stack({kInCode1, kAsciiWord, kInCode3, kInCode1});
  std::uintptr_t out[8];
  EXPECT_EQ(walkFramePointers(stack.address(0), out), 4u);
}

TEST(WalkFramePointers, TheFirstRecordMustLieJustAboveTheStackPointer) {
  initSafeMemory();
  CodeRanges code;
  code.assign({{kCodeStart, kCodeLimit}});
  FakeStack stack({kInCode1, kInCode2, kInCode3, kInCode1});
  const auto fp = stack.address(0);
  std::uintptr_t out[8];
  struct Case {
    const char* name;
    std::uintptr_t stackPointer;
    std::size_t want;
  };
  const Case cases[] = {
      {"stack pointer at the record", fp, 4},
      {"stack pointer a little below", fp - 256, 4},
      {"record below the stack pointer", fp + 16, 0},
      {"record far above the stack pointer", fp - (std::uintptr_t{64} << 20), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walkFramePointers(fp, out, {c.stackPointer, &code}), c.want);
  }
}

// Machine code laid out by hand: calls of the kinds a program makes into a library, each
// followed by the address it returns to, and a return address that follows no call.
struct FakeCode {
  std::array<unsigned char, 64> bytes{};
  FakeCode() {
    bytes.fill(0x90);  // nop
#if defined(__x86_64__)
    const unsigned char calls[][8] = {
        {5, 0xE8, 0x10, 0x20, 0x30, 0x40},        // call rel32
        {2, 0xFF, 0xD0},                          // call *%rax
        {3, 0xFF, 0x50, 0x08},                    // call *0x8(%rax)
        {6, 0xFF, 0x15, 0x01, 0x02, 0x03, 0x04},  // call *disp32(%rip)
        {4, 0xFF, 0x54, 0x24, 0x08},              // call *0x8(%rsp)
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      const std::size_t length = calls[i][0];
      std::memcpy(&bytes[kSlot * (i + 1) - length], &calls[i][1], length);
    }
#elif defined(__aarch64__)
    const std::uint32_t calls[] = {0x94000010u, 0xD63F0020u, 0x94000100u, 0xD63F0100u,
                                   0x97FFFFF0u};  // bl, blr x1, bl, blr x8, bl backwards
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      std::memcpy(&bytes[kSlot * (i + 1) - 4], &calls[i], 4);
    }
#endif
  }
  static constexpr std::size_t kSlot = 8;
  static constexpr std::size_t kCalls = 5;
  // Where the i-th call returns to.
  std::uintptr_t afterCall(std::size_t i) const {
    return reinterpret_cast<std::uintptr_t>(bytes.data()) + kSlot * (i + 1);
  }
  std::uintptr_t afterNoCall() const {
    return afterCall(kCalls) + kSlot - 1;
  }
  std::uintptr_t start() const {
    return reinterpret_cast<std::uintptr_t>(bytes.data());
  }
  std::uintptr_t limit() const {
    return start() + bytes.size();
  }
};

// A library's code: only its addresses are used, never its bytes.
constexpr std::uintptr_t kLibStart = 0x7f0000000000, kLibLimit = 0x7f0000100000;
constexpr std::uintptr_t kLibPc = kLibStart + 0x1234, kLibReturn = kLibStart + 0x2345;
constexpr std::uintptr_t kLibCaller1 = kLibStart + 0x3456, kLibCaller2 = kLibStart + 0x4567;

// The stack of a thread interrupted inside a library function that the program called:
// the library's words, then the return address into the program, then the calling
// function's frame record and its caller's. Data fills the rest, so that the scan never
// looks past it.
struct LibraryStack {
  std::vector<std::uintptr_t> words;
  LibraryStack(std::uintptr_t intoProgram, std::uintptr_t savedFramePointer)
      : words(kLibraryScanWords + 16, kAsciiWord) {
    const std::uintptr_t top[] = {
        kAsciiWord, kLibReturn,  savedFramePointer, kAsciiWord,  intoProgram, kAsciiWord,
        address(8), kLibCaller1, address(10),       kLibCaller2, 0,           0};
    std::copy(std::begin(top), std::end(top), words.begin());
  }
  std::uintptr_t address(std::size_t i) const {
    return reinterpret_cast<std::uintptr_t>(&words[i]);
  }
  std::uintptr_t callerRecord() const { return address(6); }
};

TEST(FollowsCall, EveryCallKindIsFoundAndOtherBytesAreNot) {
  initSafeMemory();
  FakeCode code;
  CodeRanges own, all;
  own.assign({{code.start(), code.limit()}});
  all.assign({{code.start(), code.limit()}, {kLibStart, kLibLimit}});
  for (std::size_t i = 0; i < FakeCode::kCalls; ++i) {
    SCOPED_TRACE(i);
    LibraryStack stack(code.afterCall(i), 0);
    std::uintptr_t out[8];
    const auto n = walkInterruptedStack({kLibPc, kAsciiWord, stack.address(0)}, own, all, out);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(out[1], code.afterCall(i));
  }
  LibraryStack stack(code.afterNoCall(), 0);
  std::uintptr_t out[8];
  EXPECT_EQ(walkInterruptedStack({kLibPc, kAsciiWord, stack.address(0)}, own, all, out), 1u);
}

TEST(WalkInterruptedStack, RecoversTheCallIntoALibrary) {
  initSafeMemory();
  FakeCode code;
  CodeRanges own, all;
  own.assign({{code.start(), code.limit()}});
  all.assign({{code.start(), code.limit()}, {kLibStart, kLibLimit}});
  const std::uintptr_t ownPc = code.afterCall(1) + 1;
  const std::uintptr_t call = code.afterCall(0);
  using Want = std::vector<std::uintptr_t>;
  struct Case {
    const char* name;
    bool intoProgram;  // the return address into the program is on the stack
    bool savedCopy;    // the library saved the caller's frame pointer on the stack
    bool registerIntact;
    bool pcInProgram;
    Want want;
  };
  const Case cases[] = {
      {"leaf library function", true, false, true, false, {kLibPc, call, kLibCaller1, kLibCaller2}},
      {"library reused the register",
       true,
       true,
       false,
       false,
       {kLibPc, call, kLibCaller1, kLibCaller2}},
      {"caller's record lost", true, false, false, false, {kLibPc, call}},
      {"no call into the program: the plain walk",
       false,
       true,
       true,
       false,
       {kLibPc, kLibCaller1, kLibCaller2}},
      {"pc in the program: the plain walk",
       true,
       true,
       true,
       true,
       {ownPc, kLibCaller1, kLibCaller2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryStack stack(c.intoProgram ? call : kAsciiWord, 0);
    if (c.savedCopy) stack.words[2] = stack.callerRecord();
    const InterruptedAt at{c.pcInProgram ? ownPc : kLibPc,
                           c.registerIntact ? stack.callerRecord() : kAsciiWord, stack.address(0)};
    std::uintptr_t out[8];
    const auto n = walkInterruptedStack(at, own, all, out);
    EXPECT_EQ(Want(out, out + n), c.want);
  }
}

TEST(WalkInterruptedStack, StaysWithinItsBoundAndReadsNothingUnmapped) {
  initSafeMemory();
  FakeCode code;
  CodeRanges own, all;
  own.assign({{code.start(), code.limit()}});
  all.assign({{code.start(), code.limit()}, {kLibStart, kLibLimit}});
  std::vector<std::uintptr_t> deep(kLibraryScanWords + 4, kAsciiWord);
  deep[kLibraryScanWords + 1] = code.afterCall(0);  // just out of reach
  std::uintptr_t out[8];
  const auto sp = reinterpret_cast<std::uintptr_t>(deep.data());
  EXPECT_EQ(walkInterruptedStack({kLibPc, kAsciiWord, sp}, own, all, out), 1u);
  deep[kLibraryScanWords - 1] = code.afterCall(0);  // the last word looked at
  EXPECT_EQ(walkInterruptedStack({kLibPc, kAsciiWord, sp}, own, all, out), 2u);
  // A stack pointer into unmapped memory, or one not aligned to a word: the pc alone.
  for (const std::uintptr_t bad : {std::uintptr_t{4096}, sp + 3}) {
    EXPECT_EQ(walkInterruptedStack({kLibPc, kAsciiWord, bad}, own, all, out), 1u);
  }
  EXPECT_EQ(walkInterruptedStack({kLibPc, kAsciiWord, sp}, own, all, std::span(out, 1)), 1u);
}

__attribute__((noinline)) int someCode(int x) {
  asm volatile("" ::: "memory");
  return x + 1;
}

TEST(CodeRanges, CapturedRangesHoldCodeAndNoData) {
  CodeRanges code;
  code.capture();
  ASSERT_GT(code.size(), 0u);
  EXPECT_TRUE(code.contains(reinterpret_cast<std::uintptr_t>(&someCode)));
  EXPECT_TRUE(code.contains(reinterpret_cast<std::uintptr_t>(&std::memcpy)));  // a library
  static const int data = 1;
  EXPECT_FALSE(code.contains(reinterpret_cast<std::uintptr_t>(&data)));
  int local = 0;
  EXPECT_FALSE(code.contains(reinterpret_cast<std::uintptr_t>(&local)));
  EXPECT_FALSE(code.contains(kAsciiWord));

  CodeRanges program;
  program.captureProgram();
  ASSERT_GT(program.size(), 0u);
  EXPECT_TRUE(program.contains(reinterpret_cast<std::uintptr_t>(&someCode)));
  EXPECT_FALSE(program.contains(reinterpret_cast<std::uintptr_t>(&std::memcpy)));
}

}  // namespace
}  // namespace ombrix::cpprof
