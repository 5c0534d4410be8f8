/*
 * Turns a script template into a finished script by plain text substitution, deriving the
 * identifier form of the program's name on the way.
 */
#include "pkg/cli/scripts.hpp"

#include "pkg/cli/complete_request.hpp"

namespace ombrix::cli {

std::string IdentifierFor(const std::string& program) {
  std::string out;
  for (char c : program) {
    // The test works on bytes, so "my-tool" gives my_tool and a two-byte UTF-8 letter gives two
    // underscores.
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += keep ? c : '_';
  }
  return out;
}

namespace {

void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  // The search resumes behind the inserted text, so a value containing its own key cannot make the
  // loop endless.
  for (auto pos = text.find(key); pos != std::string::npos;
       pos = text.find(key, pos + value.size())) {
    text.replace(pos, key.size(), value);
  }
}

}  // namespace

std::string FillTemplate(std::string text, const std::string& program, bool descriptions) {
  replaceAll(text, "@PROGRAM@", program);
  replaceAll(text, "@IDENT@", IdentifierFor(program));
  replaceAll(text, "@ACTIVE_HELP@", ActiveHelpVariable(program));
  replaceAll(text, "@REQUEST@", descriptions ? kCompleteRequest : kCompleteRequestNoDesc);
  return text;
}

}  // namespace ombrix::cli
