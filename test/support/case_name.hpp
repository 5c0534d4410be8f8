#pragma once
// Names for the cases of parameterised tests. GoogleTest would otherwise print a case's
// bytes (addresses included), which changes from run to run and tells a reader nothing.
// A name here is the case's index followed by its own text, with every byte that is not a
// letter or a digit folded into one underscore: stable, unique (the index), and readable.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ombrix::testsupport {

// Long texts (a 1 MiB header, a whole usage page) are cut so that names stay short.
inline constexpr std::size_t kMaxCaseTextInName = 48;

inline std::string caseName(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  bool pendingGap = true;  // one underscore between the index and the text
  std::size_t kept = 0;
  for (char c : text) {
    if (kept == kMaxCaseTextInName) break;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      pendingGap = true;
      continue;
    }
    if (pendingGap) name.push_back('_');
    pendingGap = false;
    name.push_back(c);
    ++kept;
  }
  if (kept > 0) return name;
  if (text.empty()) return name + "_empty";
  // Only punctuation ("--", "*"): its bytes in hexadecimal, so that such cases stay apart.
  name += "_x";
  for (unsigned char c : text.substr(0, kMaxCaseTextInName / 2)) {
    name.push_back("0123456789abcdef"[c >> 4]);
    name.push_back("0123456789abcdef"[c & 15]);
  }
  return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P that names each case by the text that
// `textOf` (a member pointer or a function) picks from it.
template <typename TextOf>
auto namedBy(TextOf textOf) {
  return
      [textOf](const auto& info) { return caseName(info.index, std::invoke(textOf, info.param)); };
}

}  // namespace ombrix::testsupport
