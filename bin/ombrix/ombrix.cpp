// The entry: everything happens in the command tree.
#include "bin/ombrix/cmd/cmdRoot.hpp"

int main() {
  ombrix::cmd::Execute();
  return 0;
}
