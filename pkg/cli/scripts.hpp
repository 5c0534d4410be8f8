#pragma once
// The completion scripts, one per shell. Each asks the program for candidates with the
// request command and applies the answer's directive the way its shell can.
#include <string>

namespace ombrix::cli {

// The request command the scripts run; the second form leaves descriptions out.
constexpr const char* kCompleteRequest = "__complete";
constexpr const char* kCompleteRequestNoDesc = "__completeNoDesc";

std::string BashScript(const std::string& program, bool descriptions);
std::string ZshScript(const std::string& program, bool descriptions);
std::string FishScript(const std::string& program, bool descriptions);
std::string PowerShellScript(const std::string& program, bool descriptions);

// The program's name made fit for identifiers: every character other than a letter, a
// digit or "_" becomes "_".
std::string IdentifierFor(const std::string& program);

// Replaces the placeholders of a script template: @PROGRAM@, @IDENT@ (the name as an
// identifier), @REQUEST@ (the request command) and @ACTIVE_HELP@ (the variable's name).
std::string FillTemplate(std::string text, const std::string& program, bool descriptions);

}  // namespace ombrix::cli
