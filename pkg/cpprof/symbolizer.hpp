#pragma once
// Code address -> function name, for profiles and the symbol route. It knows every object
// loaded into the process (the program and its shared libraries, through the dynamic
// loader's list) and reads each one's symbol tables the first time an address falls into it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cpprof/elf_image.hpp"

namespace ombrix::cpprof {

struct Symbol {
  std::string name;         // demangled
  std::string systemName;   // as the symbol table spells it
  std::uint64_t start = 0;  // address of the function's first instruction
};

class Symbolizer {
 public:
  // The process-wide instance.
  static Symbolizer& global();

  // The function that contains the address, if any object's symbol tables know it.
  std::optional<Symbol> lookup(std::uintptr_t address);
  // Whether lookup would find a function, without naming it.
  bool covers(std::uintptr_t address);
  // A name for an address that no symbol covers: "libc.so.6+0x29d8f" (the object and the
  // link-time address) when an object holds it, else the bare address.
  std::string describeUnknown(std::uintptr_t address);
  // The build id of a loaded object's file, or empty text.
  std::string buildIdOf(const std::string& path);

 private:
  struct Object {
    std::string path;
    std::uintptr_t bias = 0;  // runtime address minus link-time address
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> codeRanges;
    const void* memoryImage = nullptr;  // the vDSO, which has no file
    std::shared_ptr<const ElfImage> image;
    bool loadTried = false;
  };

  void refreshObjects();
  Object* objectFor(std::uintptr_t address);
  const ElfImage* imageOf(Object& object);
  // The function that holds the address, and its object's bias; under the lock.
  const ElfFunction* functionAt(std::uintptr_t address, std::uintptr_t& bias);

  std::mutex mutex_;
  std::vector<Object> objects_;
};

// Demangles a C++ symbol name; other names come back unchanged.
std::string demangle(const std::string& systemName);

}  // namespace ombrix::cpprof
