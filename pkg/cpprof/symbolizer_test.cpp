/*
 * Tests address naming against the running test program itself, and stack capture with it, since
 * captured frames are checked by looking up their names. A chain of three small functions supplies
 * a known call stack, and a hand-built frame record exercises the frame pointer walk without a
 * real stack. Several expectations depend on how the binary is built: it needs a full symbol
 * table, a build id and the file name cpprof_core_test.
 */
#include "pkg/cpprof/symbolizer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/cpprof/safe_memory.hpp"
#include "pkg/cpprof/stack_walk.hpp"

namespace ombrix::cpprof {
namespace {

// Internal linkage: only the full symbol table knows this one.
__attribute__((noinline)) int hiddenHelper(int x) {
  asm volatile("" ::: "memory");
  return x * 3 + 1;
}

// These three functions must stay separate frames, so inlining is off and each one still has work
// left after its call returns.
__attribute__((noinline)) std::size_t innermost(std::span<std::uintptr_t> out) {
  const auto n = captureStack(out);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return n;
}
__attribute__((noinline)) std::size_t middle(std::span<std::uintptr_t> out) {
  const auto n = innermost(out);
  asm volatile("" ::: "memory");
  return n;
}
__attribute__((noinline)) std::size_t outermost(std::span<std::uintptr_t> out) {
  const auto n = middle(out);
  asm volatile("" ::: "memory");
  return n;
}

std::string nameAt(std::uintptr_t address) {
  auto s = Symbolizer::global().lookup(address);
  return s ? s->name : "?";
}

int globalData = 5;

TEST(Symbolizer, NamesFunctionsWithoutExternalLinkage) {
  EXPECT_EQ(hiddenHelper(1), 4);
  const auto address = reinterpret_cast<std::uintptr_t>(&hiddenHelper);
  // One byte past the start shows that lookup accepts an address inside the function, while start
  // still reports its first byte.
  const auto s = Symbolizer::global().lookup(address + 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "ombrix::cpprof::(anonymous namespace)::hiddenHelper(int)");
  EXPECT_TRUE(s->systemName.starts_with("_ZN")) << s->systemName;
  EXPECT_EQ(s->start, address);
  EXPECT_TRUE(Symbolizer::global().covers(address + 1));
}

TEST(Symbolizer, NamesSharedLibraryFunctions) {
  EXPECT_EQ(nameAt(reinterpret_cast<std::uintptr_t>(&getpid)), "getpid");
}

TEST(Symbolizer, KnowsNothingOutsideFunctions) {
  EXPECT_FALSE(Symbolizer::global().lookup(0));
  EXPECT_FALSE(Symbolizer::global().lookup(16));
  // The variable lies in a mapped object but outside its executable segments, so it is unknown
  // just like the unmapped addresses 0 and 16.
  EXPECT_FALSE(Symbolizer::global().lookup(reinterpret_cast<std::uintptr_t>(&globalData)));
  for (std::uintptr_t address :
       {std::uintptr_t{0}, std::uintptr_t{16}, reinterpret_cast<std::uintptr_t>(&globalData)})
    EXPECT_FALSE(Symbolizer::global().covers(address)) << address;
}

TEST(Symbolizer, DescribesUnknownAddressesByObject) {
  EXPECT_EQ(Symbolizer::global().describeUnknown(16), "0x10");
  // Any address in this program's code is described by the program's file.
  const auto here = reinterpret_cast<std::uintptr_t>(&hiddenHelper);
  // This function does have a symbol, but describeUnknown never consults symbols, so the file and
  // offset come back all the same.
  const auto description = Symbolizer::global().describeUnknown(here);
  EXPECT_TRUE(description.starts_with("cpprof_core_test+0x")) << description;
}

TEST(Symbolizer, ReadsTheBuildIdOfTheProgram) {
  char path[4096];
  const auto n = readlink("/proc/self/exe", path, sizeof path);
  ASSERT_GT(n, 0);
  const auto id = Symbolizer::global().buildIdOf(std::string(path, static_cast<std::size_t>(n)));
  // The id is lowercase hex text, so 16 digits stand for at least 8 bytes.
  EXPECT_GE(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST(Demangle, LeavesPlainNamesAlone) {
  // "_Znot_a_name" has the prefix of a mangled name but is refused by the demangler, whereas
  // "main" never gets that far.
  const std::pair<const char*, const char*> cases[] = {
      {"_ZN6ombrix6cpprof3fooEv", "ombrix::cpprof::foo()"},
      {"main", "main"},
      {"_Znot_a_name", "_Znot_a_name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(demangle(in), want) << in;
}

TEST(CaptureStack, FollowsTheCallChainInnermostFirst) {
  std::uintptr_t stack[kMaxStackDepth];
  const auto n = outermost(stack);
  // Three helpers plus this test body make at least four frames.
  ASSERT_GE(n, 4u);
  // A captured return address points after the call, which could already be the next function if
  // the call came last. Subtracting 1 lands back inside the caller.
  EXPECT_TRUE(nameAt(stack[0] - 1).starts_with("ombrix::cpprof::(anonymous namespace)::innermost("))
      << nameAt(stack[0] - 1);
  EXPECT_NE(nameAt(stack[1] - 1).find("middle("), std::string::npos);
  EXPECT_NE(nameAt(stack[2] - 1).find("outermost("), std::string::npos);
}

TEST(WalkFramePointers, StopsAtUnreadableOrDescendingRecords) {
  initSafeMemory();
  std::uintptr_t out[8];
  EXPECT_EQ(walkFramePointers(0, out), 0u);
  EXPECT_EQ(walkFramePointers(8, out), 0u);       // unmapped page
  EXPECT_EQ(walkFramePointers(0x1001, out), 0u);  // misaligned
  // A record that points back to itself ends the walk after one frame.
  std::uintptr_t loop[2];
  // A frame record is the caller's saved frame pointer followed by the return address. The return
  // address is recorded first, then the saved pointer fails to move up the stack and the walk
  // stops.
  loop[0] = reinterpret_cast<std::uintptr_t>(&loop[0]);
  loop[1] = 0x1234;
  EXPECT_EQ(walkFramePointers(reinterpret_cast<std::uintptr_t>(&loop[0]), out), 1u);
  EXPECT_EQ(out[0], 0x1234u);
}

}  // namespace
}  // namespace ombrix::cpprof
