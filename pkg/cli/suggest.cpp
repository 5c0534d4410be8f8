/*
 * Finds subcommands that resemble a mistyped word and formats them as a hint to append to a
 * message. The formatter calls the search, which compares lower-cased copies but returns names in
 * their own spelling. No state is kept between calls.
 */
#include "pkg/cli/suggest.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace ombrix::cli {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::size_t LevenshteinDistance(std::string_view a, std::string_view b) {
  // One row of the edit matrix at a time: row[j] is the distance between the first i
  // bytes of a and the first j bytes of b.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Saves the previous row's value at j - 1, which row[j - 1] no longer holds once it has been
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> SuggestionsFor(const Command& cmd, const std::string& typed) {
  const std::string typedLower = lower(typed);
  std::vector<std::string> out;
  for (const auto& child : cmd.Commands()) {
    if (!child->IsAvailable()) continue;
    const std::string nameLower = lower(child->Name());
    // The prefix test catches beginnings that are too many edits away: "se" is three edits from
    // "serve" but begins it. An empty word is a prefix of every name, so it selects each available
    // child.
    if (LevenshteinDistance(typedLower, nameLower) <= kSuggestionMaxDistance ||
        nameLower.starts_with(typedLower)) {
      out.push_back(child->Name());
    }
  }
  return out;
}

std::string SuggestionBlock(const Command& cmd, const std::string& typed) {
  const auto names = SuggestionsFor(cmd, typed);
  if (names.empty()) return "";
  std::string block = "\n\nDid you mean this?\n";
  for (const auto& name : names) block += "\t" + name + "\n";
  return block;
}

}  // namespace ombrix::cli
