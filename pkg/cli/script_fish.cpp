#include "pkg/cli/scripts.hpp"
namespace ombrix::cli {
std::string FishScript(const std::string& program, bool descriptions) {
  return FillTemplate("# fish\n", program, descriptions);
}
}  // namespace ombrix::cli
