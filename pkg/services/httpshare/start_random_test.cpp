// The share service meets a random source that fails: the start must end with the reason,
// never wait for the source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "httpshare.hpp"
#include "pkg/fileserver/secure_random.hpp"

namespace ombrix::httpshare {
namespace {

int getrandomCalls = 0;
int opens = 0;

ssize_t missingGetrandom(void*, std::size_t, unsigned) {
  ++getrandomCalls;
  errno = ENOSYS;
  return -1;
}

int refusedOpen() {
  ++opens;
  errno = EACCES;
  return -1;
}

class FailingSource : public ::testing::Test {
 protected:
  void SetUp() override { getrandomCalls = opens = 0; }
  void TearDown() override { fileserver::useRandomSystemCalls(nullptr); }
};

TEST_F(FailingSource, CredentialsComeFromTheFileWhenGetrandomIsMissing) {
  const auto& real = fileserver::systemRandomCalls();
  const fileserver::RandomSystemCalls calls{missingGetrandom, real.openUrandom, real.read,
                                            real.close};
  fileserver::useRandomSystemCalls(&calls);
  auto share = NewHttpShare({0}, ".");
  ASSERT_TRUE(share) << share.error().text;
  for (const auto& credential : {(*share)->Username(), (*share)->Password()}) {
    ASSERT_EQ(credential.size(), 6u);
    EXPECT_EQ(credential.find_first_not_of("0123456789"), std::string::npos) << credential;
  }
  EXPECT_GE(getrandomCalls, 2);
}

// The lowest descriptor number that is free right now.
int lowestFreeDescriptor() {
  const int fd = ::dup(STDIN_FILENO);
  ::close(fd);
  return fd;
}

TEST_F(FailingSource, NoSourceEndsTheStartAndClosesTheListener) {
  const auto& real = fileserver::systemRandomCalls();
  const fileserver::RandomSystemCalls calls{missingGetrandom, refusedOpen, real.read, real.close};
  fileserver::useRandomSystemCalls(&calls);
  const int freeBefore = lowestFreeDescriptor();
  auto share = NewHttpShare({0}, ".");
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().text,
            "cannot draw the credentials: no secure random source: getrandom: function not "
            "implemented; /dev/urandom: permission denied");
  EXPECT_EQ(getrandomCalls, 1);  // one try of each way: only an interruption is retried
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore);  // the listener opened first is closed again
}

TEST_F(FailingSource, RandDigtalStringGivesNothingRatherThanWeakDigits) {
  const auto& real = fileserver::systemRandomCalls();
  const fileserver::RandomSystemCalls calls{missingGetrandom, refusedOpen, real.read, real.close};
  fileserver::useRandomSystemCalls(&calls);
  EXPECT_EQ(RandDigtalString(6), "");
  EXPECT_FALSE(drawDigits(6));
}

}  // namespace
}  // namespace ombrix::httpshare
