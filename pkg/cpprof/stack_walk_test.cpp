// The frame-pointer walk against hand-built chains: where it must stop.
#include "pkg/cpprof/stack_walk.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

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
}

}  // namespace
}  // namespace ombrix::cpprof
