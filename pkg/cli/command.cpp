/*
 * Maintains the command tree and works out names, paths and availability from it on demand. A
 * parent owns its children through unique_ptr, while parent_ and helpCommand_ are plain pointers
 * that RemoveCommand clears when a child leaves. Names are cut from Use at each call, so paths and
 * sorting follow its current text.
 */
#include "pkg/cli/command.hpp"

#include <algorithm>

namespace ombrix::cli {

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // Must come before the move, which leaves child null.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::unique_ptr<Command> Command::RemoveCommand(const Command* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const auto& c) { return c.get() == child; });
  if (it == children_.end()) return nullptr;
  std::unique_ptr<Command> taken = std::move(*it);
  children_.erase(it);
  taken->parent_ = nullptr;
  // Otherwise this pointer would dangle once the caller drops the removed command.
  if (helpCommand_ == taken.get()) helpCommand_ = nullptr;
  return taken;
}

std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

void Command::SortCommands() {
  std::stable_sort(children_.begin(), children_.end(),
                   [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::Name() const {
  // Without a space, find gives npos and substr keeps the whole text: "http" stays "http", while
  // "get KEY" gives "get".
  return Use.substr(0, Use.find(' '));
}

bool Command::HasAlias(const std::string& word) const {
  return std::find(Aliases.begin(), Aliases.end(), word) != Aliases.end();
}

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  if (DisableFlagsInUseLine) return line;
  // A use text that already contains "[flags]" does not get it twice.
  if (flags_.HasAvailable() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::IsAvailable() const {
  if (Hidden) return false;
  if (parent_ && parent_->helpCommand_ == this) return false;
  // Recurses through HasAvailableSubCommands, so a command without Run counts only when a chain of
  // available subcommands leads down to a runnable one.
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

void Command::InitHelpFlag() {
  if (flags_.Lookup("help")) return;
  const std::string shorthand = flags_.LookupShorthand('h') ? "" : "h";
  const std::string name = Name();
  flags_.AddBool(&helpFlagValue_, "help", shorthand, false,
                 "help for " + (name.empty() ? std::string("this command") : name));
}

}  // namespace ombrix::cli
