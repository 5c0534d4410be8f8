#include "pkg/cli/scripts.hpp"
namespace ombrix::cli {
std::string PowerShellScript(const std::string& program, bool descriptions) {
  return FillTemplate("# ps\n", program, descriptions);
}
}  // namespace ombrix::cli
