#pragma once
// What a completion answer is made of: candidates and the directive bits for the script.
#include <string>
#include <vector>

namespace ombrix::cli {

namespace directive {
constexpr int kDefault = 0;
constexpr int kError = 1;          // offer nothing at all
constexpr int kNoSpace = 2;        // no space after the completed word
constexpr int kNoFileComp = 4;     // no file-name completion when there are no candidates
constexpr int kFilterFileExt = 8;  // the candidates are file-name extensions
constexpr int kFilterDirs = 16;    // directory names only
constexpr int kKeepOrder = 32;     // keep the candidates in the given order
}  // namespace directive

// A candidate is a text, optionally followed by a tab and a one-line description.
struct Completions {
  std::vector<std::string> candidates;
  int directive = directive::kDefault;
};

// Candidates that start with this are messages for the user, not words to insert.
constexpr const char* kActiveHelpMarker = "_activeHelp_ ";

}  // namespace ombrix::cli
