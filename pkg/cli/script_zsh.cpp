#include "pkg/cli/scripts.hpp"
namespace ombrix::cli {
std::string ZshScript(const std::string& program, bool descriptions) {
  return FillTemplate("#compdef @PROGRAM@\n", program, descriptions);
}
}  // namespace ombrix::cli
