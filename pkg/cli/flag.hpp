#pragma once
// Flag records and the flag set of one command: definition, lookup, and parsing of the
// words left for a command into flag values and positional words.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cli/error.hpp"

namespace ombrix::cli {

enum class FlagKind { Bool, String };

struct Flag {
  std::string Name;       // long name, given as --Name
  std::string Shorthand;  // one letter given as -X, or empty
  FlagKind Kind = FlagKind::String;
  std::string Usage;        // help text
  std::string DefValue;     // the default, as text
  std::string NoOptDefVal;  // the value taken when the flag is given without one
  bool Changed = false;     // given on the command line
  bool Hidden = false;      // never listed or offered

  // Converts and stores a value; the error is the conversion's own text.
  std::expected<void, std::string> Set(const std::string& value);
  // The word shown after the flag's names in usage ("string"); empty for switches.
  std::string TypeWord() const;
  bool DefaultIsZero() const;
  // "-n, --noauth", or "--name" for a flag without a short name.
  std::string Label() const;

  bool* boolCell = nullptr;
  std::string* stringCell = nullptr;
};

// The texts a switch accepts.
std::optional<bool> ParseBoolText(const std::string& text);

class FlagSet {
 public:
  Flag& AddBool(bool* cell, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& AddString(std::string* cell, std::string name, std::string shorthand, std::string def,
                  std::string usage);

  Flag* Lookup(const std::string& name);
  const Flag* Lookup(const std::string& name) const;
  Flag* LookupShorthand(char letter);
  const Flag* LookupShorthand(char letter) const;

  // Flags in byte order of their long names.
  std::vector<Flag*> Sorted();
  std::vector<const Flag*> Sorted() const;
  bool HasAvailable() const;  // at least one flag that is not hidden
  bool Empty() const { return flags_.empty(); }

  // Parses the words: values go into the flags' cells, the rest into Args(). Stops at the
  // first error.
  Result<void> Parse(const std::vector<std::string>& words);
  const std::vector<std::string>& Args() const { return args_; }

  // The usage lines of the visible flags (each ending in a line feed).
  std::string Usages() const;

 private:
  Flag& add(Flag flag);
  using Words = std::vector<std::string>;
  Result<void> setValue(Flag& flag, const std::string& value);
  Result<void> parseLong(const std::string& word, Words& rest);
  Result<void> parseShortGroup(const std::string& word, Words& rest);

  std::vector<std::unique_ptr<Flag>> flags_;  // kept in definition order
  std::vector<std::string> args_;
};

}  // namespace ombrix::cli
