// The command-line parser on arbitrary words (NUL-separated), completion requests included:
// it must answer every line with output or an error, never crash.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/cli/test_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (words.size() >= 16) break;
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  (void)ombrix::cli::testing::RunParser(words);
  return 0;
}
