/*
 * Assembles usage and help texts by appending blocks in a fixed order. Each optional block brings
 * the line breaks that part it from the text before it, so a block left out leaves no gap. The
 * help text puts the trimmed description in front of the usage text.
 */
#include "pkg/cli/usage.hpp"

#include <algorithm>

namespace ombrix::cli {

namespace {

std::string trimRight(std::string s) {
  const auto end = s.find_last_not_of(" \t\n\r\v\f");
  // A string of nothing but white space has no last character to keep and is emptied.
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::string padRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::size_t nameColumn(const Command& cmd) {
  std::size_t widest = kMinNameColumn;
  // All children count, including those the listing skips, so a long hidden name still widens the
  // column.
  for (const auto& child : cmd.Commands()) widest = std::max(widest, child->Name().size());
  return widest;
}

std::string commandListing(const Command& cmd) {
  const std::size_t column = nameColumn(cmd);
  std::string out = "\n\nAvailable Commands:";
  for (const Command* child : cmd.SortedCommands()) {
    // "help" is listed even when it does not count as available.
    if (!child->IsAvailable() && child->Name() != "help") continue;
    out += "\n  " + padRight(child->Name(), column) + " " + child->Short;
  }
  return out;
}

std::string aliasBlock(const Command& cmd) {
  std::string out = "\n\nAliases:\n  " + cmd.Name();
  for (const auto& alias : cmd.Aliases) out += ", " + alias;
  return out;
}

}  // namespace

std::string UsageText(const Command& cmd) {
  const bool listsCommands = cmd.HasAvailableSubCommands();
  std::string out = "Usage:";
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  if (listsCommands) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.Aliases.empty()) out += aliasBlock(cmd);
  if (listsCommands) out += commandListing(cmd);
  if (cmd.Flags().HasAvailable()) out += "\n\nFlags:\n" + trimRight(cmd.Flags().Usages());
  if (listsCommands) {
    out += "\n\nUse \"" + cmd.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string HelpText(const Command& cmd) {
  std::string out;
  const std::string& description = cmd.Long.empty() ? cmd.Short : cmd.Long;
  if (!description.empty()) out += trimRight(description) + "\n\n";
  // A command that neither runs nor has subcommands gets its description alone, or an empty text
  // if it has none.
  if (cmd.Runnable() || cmd.HasSubCommands()) out += UsageText(cmd);
  return out;
}

}  // namespace ombrix::cli
