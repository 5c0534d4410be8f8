/*
 * Reads the functions and build ID of a 64-bit ELF object, from a mapped file or an image already
 * in memory. Both entry points run parse before handing the object out; it walks the section
 * headers, passes notes and symbol tables to their readers, then sorts the functions by address.
 * Function names are views into the image's bytes, so they must not outlive a mapped image.
 */
#include "pkg/cpprof/elf_image.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ombrix::cpprof {
namespace {

constexpr char kGnuNoteName[] = "GNU";

// Copying the bytes out means offset needs no alignment; callers check the bounds first.
template <typename T>
T readAt(const char* data, std::uint64_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

bool isFunction(const Elf64_Sym& s) {
  const auto type = ELF64_ST_TYPE(s.st_info);
  // Undefined symbols are imports, whose code lies in another object.
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_value != 0;
}

std::uint64_t alignUp4(std::uint64_t n) {
  // Rounds up to a multiple of four, as note fields are padded: 5 becomes 8, 4 stays 4.
  return (n + 3) & ~std::uint64_t{3};
}

}  // namespace

Result<std::shared_ptr<const ElfImage>> ElfImage::openFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::fromErrno(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    return std::unexpected(Error{"not an ELF file: " + path});
  }
  void* map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // close may overwrite errno, so mmap's value is saved first. The mapping stays valid without the
  // descriptor.
  const int mapErrno = errno;
  close(fd);
  if (map == MAP_FAILED) return std::unexpected(Error::fromErrno(mapErrno));
  std::shared_ptr<ElfImage> image(
      new ElfImage(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size), true));
  // On failure the shared_ptr goes away here and the destructor unmaps the file.
  if (auto ok = image->parse(); !ok) return std::unexpected(ok.error());
  return image;
}

Result<std::shared_ptr<const ElfImage>> ElfImage::fromMemory(const void* header) {
  const auto* ehdr = static_cast<const Elf64_Ehdr*>(header);
  // An image in memory has no file size; its section headers are its last part.
  const std::size_t size = ehdr->e_shoff + std::size_t{ehdr->e_shnum} * ehdr->e_shentsize;
  std::shared_ptr<ElfImage> image(new ElfImage(static_cast<const char*>(header), size, false));
  if (auto ok = image->parse(); !ok) return std::unexpected(ok.error());
  return image;
}

ElfImage::~ElfImage() {
  if (mapped_) munmap(const_cast<char*>(data_), size_);
}

Result<void> ElfImage::parse() {
  if (size_ < sizeof(Elf64_Ehdr) || std::memcmp(data_, ELFMAG, SELFMAG) != 0 ||
      data_[EI_CLASS] != ELFCLASS64) {
    return std::unexpected(Error{"not a 64-bit ELF object"});
  }
  const auto ehdr = readAt<Elf64_Ehdr>(data_, 0);
  if (ehdr.e_shentsize != sizeof(Elf64_Shdr) ||
      !inBounds(ehdr.e_shoff, std::uint64_t{ehdr.e_shnum} * sizeof(Elf64_Shdr))) {
    return std::unexpected(Error{"bad ELF section table"});
  }
  auto section = [&](std::size_t i) {
    return readAt<Elf64_Shdr>(data_, ehdr.e_shoff + i * sizeof(Elf64_Shdr));
  };
  for (std::size_t i = 0; i < ehdr.e_shnum; ++i) {
    const auto sh = section(i);
    if (sh.sh_type == SHT_NOTE && buildId_.empty()) readBuildId(sh.sh_offset, sh.sh_size);
    // A symbol table's sh_link is the index of its string table, so it must lie within the section
    // headers.
    if ((sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) || sh.sh_link >= ehdr.e_shnum) {
      continue;
    }
    const auto strings = section(sh.sh_link);
    readSymbols(sh.sh_offset, sh.sh_size, strings.sh_offset, strings.sh_size);
  }
  std::sort(functions_.begin(), functions_.end(), [](const ElfFunction& a, const ElfFunction& b) {
    // At one address the largest symbol comes first, and std::unique keeps the first: sizes 0 and
    // 64 at 0x1000 leave the one of 64. A function listed in both symbol tables also shrinks to
    // one entry.
    return a.value != b.value ? a.value < b.value : a.size > b.size;
  });
  auto sameAddress = [](const ElfFunction& a, const ElfFunction& b) { return a.value == b.value; };
  functions_.erase(std::unique(functions_.begin(), functions_.end(), sameAddress),
                   functions_.end());
  return {};
}

void ElfImage::readSymbols(std::uint64_t symOffset, std::uint64_t symSize, std::uint64_t strOffset,
                           std::uint64_t strSize) {
  if (!inBounds(symOffset, symSize) || !inBounds(strOffset, strSize)) return;
  const std::uint64_t count = symSize / sizeof(Elf64_Sym);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto sym = readAt<Elf64_Sym>(data_, symOffset + i * sizeof(Elf64_Sym));
    if (!isFunction(sym) || sym.st_name >= strSize) continue;
    const char* name = data_ + strOffset + sym.st_name;
    const std::size_t nameLength = strnlen(name, strSize - sym.st_name);
    // A length that reaches the table's end means no terminating NUL was found, so the name is
    // dropped.
    if (nameLength == 0 || nameLength == strSize - sym.st_name) continue;
    functions_.push_back({sym.st_value, sym.st_size, std::string_view(name, nameLength)});
  }
}

void ElfImage::readBuildId(std::uint64_t offset, std::uint64_t size) {
  if (!inBounds(offset, size)) return;
  std::uint64_t pos = offset;
  const std::uint64_t end = offset + size;
  while (end - pos >= sizeof(Elf64_Nhdr)) {
    const auto note = readAt<Elf64_Nhdr>(data_, pos);
    const std::uint64_t nameAt = pos + sizeof(Elf64_Nhdr);
    const std::uint64_t descAt = nameAt + alignUp4(note.n_namesz);
    // descAt is checked first so that end - descAt cannot wrap.
    if (descAt > end || note.n_descsz > end - descAt) return;
    // sizeof counts the NUL, so the note's name size must be 4.
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == sizeof kGnuNoteName &&
        std::memcmp(data_ + nameAt, kGnuNoteName, sizeof kGnuNoteName) == 0) {
      static const char* digits = "0123456789abcdef";
      for (std::uint64_t i = 0; i < note.n_descsz; ++i) {
        // Unsigned, so that the shift brings in no sign bits: 0xa7 becomes the digits a and 7.
        const auto byte = static_cast<unsigned char>(data_[descAt + i]);
        buildId_ += digits[byte >> 4];
        buildId_ += digits[byte & 15];
      }
      return;
    }
    pos = descAt + alignUp4(note.n_descsz);
  }
}

}  // namespace ombrix::cpprof
