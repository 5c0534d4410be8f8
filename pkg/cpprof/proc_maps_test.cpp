/*
 * Checks the parser on a fixed text and the live reader on the running test process.
 */
#include "pkg/cpprof/proc_maps.hpp"

#include <gtest/gtest.h>

namespace ombrix::cpprof {
namespace {

TEST(ParseProcMaps, ReadsEveryFieldAndSkipsBrokenLines) {
  const std::string text =
      "55d0c0a00000-55d0c0a52000 r--p 00000000 08:01 1234       /usr/bin/ombrix\n"
      "55d0c0a52000-55d0c0c00000 r-xp 00052000 08:01 1234       /usr/bin/ombrix\n"
      "7ffd1c000000-7ffd1c021000 rw-p 00000000 00:00 0          [stack]\n"
      "garbage line\n"
      "7f0000000000-7f0000001000 r-xp 00000000 00:00 0 \n"
      "7fff00000000-7fff00002000 r-xp 00000000 00:00 0          [vdso]";
  const auto regions = parseProcMaps(text);
  // Six lines give five regions: "garbage line" is dropped because its first field has no dash,
  // and the last line counts although no newline ends it.
  ASSERT_EQ(regions.size(), 5u);
  EXPECT_EQ(regions[1].start, 0x55d0c0a52000u);
  EXPECT_EQ(regions[1].limit, 0x55d0c0c00000u);
  EXPECT_EQ(regions[1].offset, 0x52000u);
  EXPECT_TRUE(regions[1].executable);
  EXPECT_EQ(regions[1].path, "/usr/bin/ombrix");
  EXPECT_FALSE(regions[0].executable);
  EXPECT_EQ(regions[2].path, "[stack]");
  EXPECT_EQ(regions[3].path, "");
  EXPECT_EQ(regions[4].path, "[vdso]");
}

TEST(ExecutableRegions, CoverThisTestsOwnCode) {
  const auto regions = executableRegions();
  ASSERT_TRUE(regions) << regions.error().text;
  // The address of a function linked into this program must lie in one of its executable regions,
  // whatever address the program was loaded at.
  const auto here = reinterpret_cast<std::uint64_t>(&parseProcMaps);
  bool found = false;
  for (const auto& r : *regions) {
    EXPECT_TRUE(r.executable);
    if (here >= r.start && here < r.limit) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ombrix::cpprof
