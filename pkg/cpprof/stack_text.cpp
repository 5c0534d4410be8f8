#include "pkg/cpprof/stack_text.hpp"

#include <cstdio>

#include "pkg/cpprof/symbolizer.hpp"

namespace ombrix::cpprof {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string addressList(std::span<const std::uintptr_t> stack) {
  std::string out = " @";
  for (auto pc : stack) out += " " + hex(pc);
  return out;
}

std::string frameLines(std::span<const std::uintptr_t> stack) {
  std::string out;
  for (auto pc : stack) {
    // A return address points past its call; the call itself is one byte earlier.
    const auto call = pc - 1;
    const auto symbol = Symbolizer::global().lookup(call);
    if (!symbol) continue;
    out += "#\t" + hex(call) + "\t" + symbol->name + "+" + hex(call - symbol->start) + "\n";
  }
  return out;
}

}  // namespace ombrix::cpprof
