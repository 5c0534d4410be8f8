#pragma once
// Reads the function symbols and the build id of an ELF object: a file on disk (mapped
// read-only) or an image already in memory (the vDSO).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {

struct ElfFunction {
  std::uint64_t value;  // link-time address
  std::uint64_t size;
  std::string_view name;  // mangled, as the symbol table holds it; points into the image
};

class ElfImage {
 public:
  static Result<std::shared_ptr<const ElfImage>> openFile(const std::string& path);
  static Result<std::shared_ptr<const ElfImage>> fromMemory(const void* header);
  ~ElfImage();
  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;

  // Function symbols of both .symtab (all functions, when not stripped) and .dynsym,
  // sorted by address, duplicates of one address kept once.
  const std::vector<ElfFunction>& functions() const { return functions_; }
  // The GNU build id in lower-case hexadecimal, or empty text.
  const std::string& buildId() const { return buildId_; }

 private:
  ElfImage(const char* data, std::size_t size, bool mapped)
      : data_(data), size_(size), mapped_(mapped) {}
  Result<void> parse();
  void readSymbols(std::uint64_t symOffset, std::uint64_t symSize, std::uint64_t strOffset,
                   std::uint64_t strSize);
  void readBuildId(std::uint64_t offset, std::uint64_t size);
  bool inBounds(std::uint64_t offset, std::uint64_t size) const {
    return offset <= size_ && size <= size_ - offset;
  }

  const char* data_;
  std::size_t size_;
  bool mapped_;
  std::vector<ElfFunction> functions_;
  std::string buildId_;
};

}  // namespace ombrix::cpprof
