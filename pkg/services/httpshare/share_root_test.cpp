/*
 * Checks the directory split on fixed strings, and the choice of root against real entries in a
 * temporary directory.
 */
#include "share_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ombrix::httpshare {
namespace {

TEST(ShareRoot, DirectoryPart) {
  EXPECT_EQ(directoryOf("a/b/c.txt"), "a/b");
  EXPECT_EQ(directoryOf("c.txt"), ".");
  EXPECT_EQ(directoryOf("/c.txt"), "/");
  EXPECT_EQ(directoryOf("a//b/./c"), "a/b");
}

TEST(ShareRoot, ChoosesByStatus) {
  // The process id keeps test processes running side by side from removing each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("ombrix-root-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "b" / "c.txt") << "x";
  EXPECT_EQ(chooseShareRoot((dir / "a" / "b" / "c.txt").string()), (dir / "a" / "b").string());
  EXPECT_EQ(chooseShareRoot((dir / "a").string()), (dir / "a").string());
  // The parent exists here, yet a path that fails stat must not fall back to it.
  EXPECT_EQ(chooseShareRoot((dir / "missing").string()), (dir / "missing").string());
  EXPECT_EQ(chooseShareRoot(""), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrix::httpshare
