#include "pkg/cli/process_arguments.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ombrix::cli {
namespace {

using Words = std::vector<std::string>;
using namespace std::string_view_literals;

TEST(ProcessArguments, WordsAfterTheProgramNameKeepEmptyOnesAndAnUnendedLast) {
  struct Case {
    std::string_view cmdline;
    Words words;
  };
  for (const Case& c : {
           Case{""sv, {}},
           Case{"ombrix\0"sv, {}},
           Case{"ombrix\0http\0-p\0/tmp\0"sv, {"http", "-p", "/tmp"}},
           Case{"ombrix\0\0x\0"sv, {"", "x"}},
           Case{"ombrix\0http"sv, {"http"}},
       }) {
    EXPECT_EQ(WordsAfterProgramName(c.cmdline), c.words) << c.cmdline.size();
  }
}

TEST(ProcessArguments, ReadsThisProcesssOwnCommandLine) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(ProcessArguments(), WordsAfterProgramName(cmdline));
}

}  // namespace
}  // namespace ombrix::cli
