/*
 * Drives fillSecureRandom through fake system calls that follow a script, then runs newBoundary
 * against replaced process-wide calls. Each source writes its own byte value, so the output shows
 * which one filled which part. The fakes are plain functions without a context argument, so they
 * share the global script, which a test must assign before it fills anything. That assignment also
 * resets the counters.
 */
#include "pkg/fileserver/secure_random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/fileserver/multipart.hpp"

namespace ombrix::fileserver {
namespace {

constexpr unsigned char kFromGetrandom = 0xAA;
constexpr unsigned char kFromUrandom = 0x55;
constexpr int kFakeFd = 77;
// Errno values are positive, so -1 cannot be mistaken for one.
constexpr int kDeliver = -1;

// What the fake system calls do; the calls themselves are plain functions and read it.
struct Script {
  std::array<int, 4> getrandomErrors = {};  // errnos for the first calls, up to a 0
                                            // (kDeliver: that call delivers)
  int getrandomForever = 0;                 // errno once the list is used up; 0 = deliver
  // The most one call delivers; a value below the request forces the fill loop to call again.
  std::size_t getrandomChunk = 1024;
  int openError = 0;
  bool readEndOfFile = false;
  int readError = 0;
  // Counted by the calls.
  int getrandomCalls = 0;
  int opens = 0;
  int closes = 0;
};
Script script;

ssize_t fakeGetrandom(void* buf, std::size_t n, unsigned) {
  const auto call = static_cast<std::size_t>(script.getrandomCalls++);
  int e = call < script.getrandomErrors.size() ? script.getrandomErrors[call] : 0;
  // A 0 in the list, or a call past its end, falls back to getrandomForever. kDeliver is not 0, so
  // it makes a call succeed even when getrandomForever is set.
  if (e == 0) e = script.getrandomForever;
  if (e != 0 && e != kDeliver) {
    errno = e;
    return -1;
  }
  n = std::min(n, script.getrandomChunk);
  std::memset(buf, kFromGetrandom, n);
  return static_cast<ssize_t>(n);
}

int fakeOpen() {
  ++script.opens;
  if (script.openError != 0) {
    errno = script.openError;
    return -1;
  }
  return kFakeFd;
}

ssize_t fakeRead(int fd, void* buf, std::size_t n) {
  EXPECT_EQ(fd, kFakeFd);
  if (script.readError != 0) {
    errno = script.readError;
    return -1;
  }
  // End of file leaves errno alone, which the code under test reports as "no bytes delivered" with
  // errnum 0.
  if (script.readEndOfFile) return 0;
  std::memset(buf, kFromUrandom, n);
  return static_cast<ssize_t>(n);
}

int fakeClose(int fd) {
  EXPECT_EQ(fd, kFakeFd);
  ++script.closes;
  return 0;
}

const RandomSystemCalls kFakes{fakeGetrandom, fakeOpen, fakeRead, fakeClose};

std::vector<unsigned char> fill(std::size_t n, httpserver::Result<void>& result) {
  // The zero fill differs from both marker bytes, so a byte nobody wrote fails the comparison.
  std::vector<unsigned char> out(n, 0);
  result = fillSecureRandom(out, kFakes);
  return out;
}

TEST(SecureRandom, WhichSourceFillsTheBytes) {
  struct Case {
    const char* name;
    Script script;
    int wantGetrandomBytes;  // leading bytes that come from getrandom; the rest from the file
    bool wantOpen;
  };
  // With a chunk of 7, the 30 bytes arrive as 7, 7, 7, 7 and 2. Endless EINTR is given up at the
  // 100th interruption in a row, and the file then supplies everything. In the half-way case
  // getrandom delivers 12 bytes and fails, and the file adds the other 18 without overwriting
  // them.
  const Case cases[] = {
      {"getrandom works", {}, 30, false},
      {"getrandom delivers in pieces", {.getrandomChunk = 7}, 30, false},
      {"interrupted, then works", {.getrandomErrors = {EINTR, EINTR}}, 30, false},
      {"old kernel", {.getrandomForever = ENOSYS}, 0, true},
      {"seccomp filter", {.getrandomForever = EPERM}, 0, true},
      {"interrupted for ever", {.getrandomForever = EINTR}, 0, true},
      {"fails half-way", {.getrandomErrors = {kDeliver, ENOSYS}, .getrandomChunk = 12}, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    httpserver::Result<void> result;
    const auto bytes = fill(30, result);
    ASSERT_TRUE(result) << result.error().text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const bool early = static_cast<int>(i) < c.wantGetrandomBytes;
      ASSERT_EQ(bytes[i], early ? kFromGetrandom : kFromUrandom) << "byte " << i;
    }
    EXPECT_EQ(script.opens, c.wantOpen ? 1 : 0);
    // Each opened descriptor is closed exactly once.
    EXPECT_EQ(script.closes, script.opens);
  }
}

TEST(SecureRandom, BothWaysFailingIsAnErrorNamingBoth) {
  struct Case {
    const char* name;
    Script script;
    std::string want;
  };
  const Case cases[] = {
      {"no file",
       {.getrandomForever = ENOSYS, .openError = ENOENT},
       "no secure random source: getrandom: function not implemented; /dev/urandom: no such "
       "file or directory"},
      {"file refused",
       {.getrandomForever = EPERM, .openError = EACCES},
       "no secure random source: getrandom: operation not permitted; /dev/urandom: permission "
       "denied"},
      {"file empty",
       {.getrandomForever = ENOSYS, .readEndOfFile = true},
       "no secure random source: getrandom: function not implemented; /dev/urandom: no bytes "
       "delivered"},
      {"read fails",
       {.getrandomForever = ENOSYS, .readError = EIO},
       "no secure random source: getrandom: function not implemented; /dev/urandom: "
       "input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    httpserver::Result<void> result;
    fill(30, result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.want);
    // The error takes the file's errnum, or getrandom's when the file has none: "file empty"
    // therefore carries ENOSYS.
    EXPECT_NE(result.error().errnum, 0);
    EXPECT_EQ(script.closes, c.script.openError == 0 ? 1 : 0);  // an opened file is closed
  }
}

// The process-wide calls, as the multipart boundary meets them.
class ProcessCalls : public ::testing::Test {
 protected:
  // The process keeps only the pointer it was given, and one test passes a local table, so the
  // real calls must be back before another test runs.
  void TearDown() override { useRandomSystemCalls(nullptr); }
};

TEST_F(ProcessCalls, BoundaryFromTheFileWhenGetrandomIsMissing) {
  // The real /dev/urandom behind a getrandom that the kernel does not know.
  script = {.getrandomForever = ENOSYS};
  const auto& real = systemRandomCalls();
  const RandomSystemCalls calls{fakeGetrandom, real.openUrandom, real.read, real.close};
  useRandomSystemCalls(&calls);
  auto first = newBoundary();
  auto second = newBoundary();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 60u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
  // Each boundary tries getrandom afresh; an earlier failure is not remembered.
  EXPECT_GE(script.getrandomCalls, 2);
}

TEST_F(ProcessCalls, NoBoundaryWithoutASource) {
  script = {.getrandomForever = ENOSYS, .openError = ENOENT};
  useRandomSystemCalls(&kFakes);
  auto boundary = newBoundary();
  ASSERT_FALSE(boundary);
  // Both ways failed, and the errno of the second, the file's, is the one reported.
  EXPECT_EQ(boundary.error(), ENOENT);
  useRandomSystemCalls(nullptr);
  // With the real calls back, the next boundary succeeds, so the failure leaves no lasting state.
  EXPECT_TRUE(newBoundary());
}

}  // namespace
}  // namespace ombrix::fileserver
