/*
 * Turns the text of /proc/self/maps into memory regions. readProcFile gathers the text,
 * parseProcMaps cuts it into lines, parseLine takes the fields in their fixed order, and
 * executableRegions keeps the regions that can hold code. The lines and fields are views into the
 * text, which must therefore outlive the parsing; only the path is copied out. A failed open or
 * read comes back as an error, not as a short text.
 */
#include "pkg/cpprof/proc_maps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/cpprof/parse_number.hpp"

namespace ombrix::cpprof {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// Takes the next field off the front of the line, so calls must follow the column order. A line
// with nothing left gives an empty field.
std::string_view nextField(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const auto field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

std::optional<std::uint64_t> hexNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The file writes these numbers without a prefix; the added 0x makes 00052000 read as 0x52000.
  return parseUintAnyBase("0x" + std::string(s));
}

std::optional<MemoryRegion> parseLine(std::string_view line) {
  // start-limit perms offset dev inode [path]
  const auto range = nextField(line);
  const auto perms = nextField(line);
  const auto offset = nextField(line);
  nextField(line);  // device
  nextField(line);  // inode
  const auto dash = range.find('-');
  if (dash == std::string_view::npos || perms.size() < 4) return std::nullopt;
  const auto start = hexNumber(range.substr(0, dash));
  const auto limit = hexNumber(range.substr(dash + 1));
  const auto off = hexNumber(offset);
  if (!start || !limit || !off) return std::nullopt;
  // The path is the whole rest of the line, not one field, so a file name with spaces stays
  // intact.
  const auto pathStart = line.find_first_not_of(' ');
  MemoryRegion r{*start, *limit, *off, perms[2] == 'x', ""};
  if (pathStart != std::string_view::npos) r.path = line.substr(pathStart);
  return r;
}

}  // namespace

std::vector<MemoryRegion> parseProcMaps(std::string_view text) {
  std::vector<MemoryRegion> regions;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto r = parseLine(text.substr(0, end))) regions.push_back(std::move(*r));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return regions;
}

Result<std::string> readProcFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::fromErrno(errno));
  std::string text;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the error of the read is saved first.
      const int e = errno;
      close(fd);
      return std::unexpected(Error::fromErrno(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

Result<std::vector<MemoryRegion>> executableRegions() {
  auto text = readProcFile("/proc/self/maps");
  if (!text) return std::unexpected(text.error());
  auto regions = parseProcMaps(*text);
  std::erase_if(regions, [](const MemoryRegion& r) { return !r.executable; });
  return regions;
}

}  // namespace ombrix::cpprof
