/*
 * Walks up to 64 return addresses and writes one line per frame, with a symbol name where the
 * dynamic linker knows one.
 */
#include "stack_dump.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ombrix::httpserver {

std::string stackDump(std::size_t maxBytes) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // Frame 0 is this function itself, so the dump starts at its caller.
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    std::string name = "?";
    if (::dladdr(frames[i], &info) && info.dli_sname) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
      // C symbols such as main do not demangle and keep their raw name.
      name = status == 0 && demangled ? demangled.get() : info.dli_sname;
    }
    char line[64];
    std::snprintf(line, sizeof line, "\t%p ", frames[i]);
    std::string entry = std::string(line) + name + "\n";
    // Only whole lines go in, so the result never exceeds maxBytes.
    if (out.size() + entry.size() > maxBytes) break;
    out += entry;
  }
  return out;
}

}  // namespace ombrix::httpserver
