#pragma once
// Suggestions for a mistyped command name.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/command.hpp"

namespace ombrix::cli {

// Names within this many edits of the typed word are suggested.
constexpr std::size_t kSuggestionMaxDistance = 2;

// Insertions, deletions and substitutions of bytes, each costing one.
std::size_t LevenshteinDistance(std::string_view a, std::string_view b);

// The available subcommands of cmd, in stored order, whose lower-cased name is close to the
// lower-cased word or begins with it.
std::vector<std::string> SuggestionsFor(const Command& cmd, const std::string& typed);

// "\n\nDid you mean this?\n" and a tab-indented line per suggestion, or "".
std::string SuggestionBlock(const Command& cmd, const std::string& typed);

}  // namespace ombrix::cli
