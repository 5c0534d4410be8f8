/*
 * Holds a command's flags and turns its words into flag values and positional arguments. AddBool
 * and AddString bind a flag to a caller's cell and write the default there at once. Parse takes
 * words from the left and hands dashed ones to parseLong or parseShortGroup, which may also take
 * the following word as a value. Both store through setValue, so a bad value gets one error form
 * and a good one marks the flag as changed. Usages renders the visible flags sorted by name.
 */
#include "pkg/cli/flag.hpp"

#include <algorithm>

#include "pkg/cli/quote.hpp"

namespace ombrix::cli {

namespace {

// Compared after the dash has been cut off, so it matches -test.v.
constexpr std::string_view kTestFlagPrefix = "test.";
// Usage lines put the help text this many columns after the longest names part.
constexpr std::size_t kHelpGap = 3;

}  // namespace

// Accepts just these spellings: tRUE or yes gives nullopt, which Set turns into an error.
std::optional<bool> ParseBoolText(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::expected<void, std::string> Flag::Set(const std::string& value) {
  if (Kind == FlagKind::Bool) {
    const auto parsed = ParseBoolText(value);
    if (!parsed)
      return std::unexpected("bool conversion: parsing " + Quote(value) + ": invalid syntax");
    // A flag may have no cell; the text is still checked above.
    if (boolCell) *boolCell = *parsed;
    return {};
  }
  if (stringCell) *stringCell = value;
  return {};
}

std::string Flag::TypeWord() const {
  return Kind == FlagKind::Bool ? "" : "string";
}

// Decides whether the usage line leaves out the default: false for a switch, empty text for a
// string.
bool Flag::DefaultIsZero() const {
  return Kind == FlagKind::Bool ? DefValue == "false" : DefValue.empty();
}

std::string Flag::Label() const {
  if (Shorthand.empty()) return "--" + Name;
  return "-" + Shorthand + ", --" + Name;
}

Flag& FlagSet::add(Flag flag) {
  // Each flag is its own heap object, so references and pointers handed out stay valid when the
  // vector grows.
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag& FlagSet::AddBool(bool* cell, std::string name, std::string shorthand, bool def,
                       std::string usage) {
  Flag flag;
  flag.Name = std::move(name);
  flag.Shorthand = std::move(shorthand);
  flag.Kind = FlagKind::Bool;
  flag.Usage = std::move(usage);
  flag.DefValue = def ? "true" : "false";
  // A non-empty NoOptDefVal is what marks a flag as needing no value; --noauth alone stores this
  // text.
  flag.NoOptDefVal = "true";
  flag.boolCell = cell;
  if (cell) *cell = def;
  return add(std::move(flag));
}

Flag& FlagSet::AddString(std::string* cell, std::string name, std::string shorthand,
                         std::string def, std::string usage) {
  Flag flag;
  flag.Name = std::move(name);
  flag.Shorthand = std::move(shorthand);
  flag.Kind = FlagKind::String;
  flag.Usage = std::move(usage);
  // Copied here because def is moved into the cell below.
  flag.DefValue = def;
  flag.stringCell = cell;
  if (cell) *cell = std::move(def);
  return add(std::move(flag));
}

Flag* FlagSet::Lookup(const std::string& name) {
  for (auto& f : flags_) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  // The other overload only reads, and its result becomes const again on return.
  return const_cast<FlagSet*>(this)->Lookup(name);
}

Flag* FlagSet::LookupShorthand(char letter) {
  for (auto& f : flags_) {
    if (f->Shorthand.size() == 1 && f->Shorthand[0] == letter) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::LookupShorthand(char letter) const {
  return const_cast<FlagSet*>(this)->LookupShorthand(letter);
}

std::vector<Flag*> FlagSet::Sorted() {
  std::vector<Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (auto* f : const_cast<FlagSet*>(this)->Sorted()) out.push_back(f);
  return out;
}

bool FlagSet::HasAvailable() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->Hidden; });
}

Result<void> FlagSet::setValue(Flag& flag, const std::string& value) {
  auto set = flag.Set(value);
  if (!set) {
    return Fail("invalid argument " + Quote(value) + " for " + Quote(flag.Label()) +
                " flag: " + set.error());
  }
  flag.Changed = true;
  return {};
}

// --name, --name=value, or --name value.
Result<void> FlagSet::parseLong(const std::string& word, Words& rest) {
  const std::string body = word.substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + word);
  const auto eq = body.find('=');
  // Without an equals sign eq is npos, and substr takes the whole body.
  const std::string name = body.substr(0, eq);
  Flag* flag = Lookup(name);
  if (!flag) return Fail("unknown flag: --" + name);
  // --path= gets here with an empty value, which a string flag accepts.
  if (eq != std::string::npos) return setValue(*flag, body.substr(eq + 1));
  if (!flag->NoOptDefVal.empty()) return setValue(*flag, flag->NoOptDefVal);
  if (!rest.empty()) {
    // Taken even if it starts with a dash: --path --noauth sets path to --noauth.
    std::string value = rest.front();
    rest.erase(rest.begin());
    return setValue(*flag, value);
  }
  return Fail("flag needs an argument: " + word);
}

// -abc: letter by letter; -p=value, -pvalue, -p value.
Result<void> FlagSet::parseShortGroup(const std::string& word, Words& rest) {
  std::string letters = word.substr(1);
  // The whole word is dropped with no error and no effect on any flag.
  if (letters.starts_with(kTestFlagPrefix)) return {};
  while (!letters.empty()) {
    const char letter = letters[0];
    Flag* flag = LookupShorthand(letter);
    if (!flag) {
      return Fail("unknown shorthand flag: " + QuoteChar(static_cast<unsigned char>(letter)) +
                  " in -" + letters);
    }
    // Needs a character after the equals sign. For -p=/srv the value is /srv; a bare -p= fails
    // this test, and the equals sign itself becomes the value further down.
    if (letters.size() > 2 && letters[1] == '=') return setValue(*flag, letters.substr(2));
    if (!flag->NoOptDefVal.empty()) {
      if (auto set = setValue(*flag, flag->NoOptDefVal); !set) return set;
      // Goes on with the next letter; this is why -nx reports x in -x, with the n gone.
      letters.erase(0, 1);
      continue;
    }
    if (letters.size() > 1) return setValue(*flag, letters.substr(1));
    if (!rest.empty()) {
      std::string value = rest.front();
      rest.erase(rest.begin());
      return setValue(*flag, value);
    }
    return Fail("flag needs an argument: " + QuoteChar(static_cast<unsigned char>(letter)) +
                " in -" + letters);
  }
  return {};
}

Result<void> FlagSet::Parse(const std::vector<std::string>& words) {
  // Arguments start afresh, but cells and Changed marks from an earlier parse stay, as do those
  // set before an error.
  args_.clear();
  Words rest = words;
  while (!rest.empty()) {
    const std::string word = rest.front();
    rest.erase(rest.begin());
    // A single dash or an empty word is an argument, not a flag.
    if (word.size() < 2 || word[0] != '-') {
      args_.push_back(word);
      continue;
    }
    if (word == "--") {
      args_.insert(args_.end(), rest.begin(), rest.end());
      return {};
    }
    auto parsed = word[1] == '-' ? parseLong(word, rest) : parseShortGroup(word, rest);
    if (!parsed) return parsed;
  }
  return {};
}

std::string FlagSet::Usages() const {
  struct Line {
    std::string names;
    std::string help;
  };
  std::vector<Line> lines;
  std::size_t widest = 0;
  for (const Flag* flag : Sorted()) {
    if (flag->Hidden) continue;
    Line line;
    // Six spaces stand in for the indent, letter and comma, so the long names line up.
    line.names = flag->Shorthand.empty() ? "      --" + flag->Name
                                         : "  -" + flag->Shorthand + ", --" + flag->Name;
    if (const auto type = flag->TypeWord(); !type.empty()) line.names += " " + type;
    if (!flag->NoOptDefVal.empty()) {
      if (flag->Kind == FlagKind::String) {
        line.names += "[=\"" + flag->NoOptDefVal + "\"]";
      } else if (flag->NoOptDefVal != "true") {
        line.names += "[=" + flag->NoOptDefVal + "]";
      }
    }
    widest = std::max(widest, line.names.size());
    line.help = flag->Usage;
    if (!flag->DefaultIsZero()) {
      line.help += " (default " +
                   (flag->Kind == FlagKind::String ? Quote(flag->DefValue) : flag->DefValue) + ")";
    }
    lines.push_back(std::move(line));
  }
  const std::size_t helpColumn = widest + kHelpGap;
  std::string out;
  for (const auto& line : lines) {
    out += line.names;
    // widest covers every line kept, so this subtraction cannot go below zero.
    out.append(helpColumn - line.names.size(), ' ');
    // Later lines of a help text stay in the help column.
    for (char c : line.help) {
      out += c;
      if (c == '\n') out.append(helpColumn, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace ombrix::cli
