#include "pkg/fileserver/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "pkg/httpserver/escape.hpp"

namespace ombrix::fileserver {
namespace {

// Directory records fetched per system call.
constexpr std::size_t kDirentBuffer = 64 * 1024;

bool isDotOrDotDot(std::string_view name) {
  return name == "." || name == "..";
}

// The href of an entry. Names hold no "/", so the first segment of the encoded display
// name is the encoded name, which holds a ":" exactly when the name does.
void appendHref(std::string& out, std::string_view name, bool isDirectory) {
  if (name == "*" && !isDirectory) {
    out.push_back('*');
    return;
  }
  // Names are short: a plain loop, not a call.
  if (std::ranges::find(name, ':') != name.end()) out += "./";
  httpserver::appendEscapedPath(out, name);
  if (isDirectory) out.push_back('/');
}

// True for a directory by the entry's own type; errno ENOENT means the entry went away.
httpserver::Result<bool> entryIsDirectory(int directoryFd, const dirent64& record) {
  if (record.d_type != DT_UNKNOWN) return record.d_type == DT_DIR;
  struct stat status;
  if (::fstatat(directoryFd, record.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(httpserver::Error::fromErrno(errno));
  }
  return S_ISDIR(status.st_mode);
}

}  // namespace

void DirectoryEntries::add(std::string_view name, bool isDirectory) {
  entries_.push_back({names_.size(), name.size(), isDirectory});
  names_.append(name);
}

std::size_t DirectoryEntries::sharedPrefixLength() const {
  if (entries_.empty()) return 0;
  std::string_view first = name(entries_.front());
  std::size_t shared = first.size();
  for (const Entry& e : entries_) {
    std::string_view n = name(e);
    std::size_t limit = std::min(shared, n.size());
    std::size_t i = 0;
    while (i < limit && n[i] == first[i]) ++i;
    shared = i;
  }
  return shared;
}

// Names of a directory often share a long start ("IMG_2024...", "part-0000..."): past the
// start they all share, the next 8 bytes decide most comparisons as one number (big-endian,
// so numbers order as the bytes do; names hold no NUL, so the zeros after a short name put it
// before the longer names it starts). Only equal numbers compare the rest of the names.
void DirectoryEntries::sortByName() {
  const std::size_t skip = sharedPrefixLength();
  struct Keyed {
    std::uint64_t key;
    std::uint32_t index;
  };
  std::vector<Keyed> keyed(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::string_view rest = name(entries_[i]).substr(skip);
    std::uint64_t key = 0;
    for (std::size_t b = 0; b < 8; ++b)
      key = (key << 8) | (b < rest.size() ? static_cast<unsigned char>(rest[b]) : 0u);
    keyed[i] = {key, static_cast<std::uint32_t>(i)};
  }
  std::ranges::sort(keyed, [&](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return name(entries_[a.index]).substr(skip) < name(entries_[b.index]).substr(skip);
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries_.size());
  for (const Keyed& k : keyed) sorted.push_back(entries_[k.index]);
  entries_ = std::move(sorted);
}

httpserver::Result<DirectoryEntries> readDirectory(int directoryFd) {
  DirectoryEntries entries;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kDirentBuffer);
  for (;;) {
    ssize_t n = ::getdents64(directoryFd, buffer.get(), kDirentBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(httpserver::Error::fromErrno(errno));
    if (n == 0) return entries;
    for (ssize_t at = 0; at < n;) {
      const auto* record = reinterpret_cast<const dirent64*>(buffer.get() + at);
      at += record->d_reclen;
      std::string_view name = record->d_name;
      if (isDotOrDotDot(name)) continue;
      httpserver::Result<bool> isDirectory = entryIsDirectory(directoryFd, *record);
      if (!isDirectory) {
        if (isDirectory.error().errnum == ENOENT) continue;  // removed while we read
        return std::unexpected(isDirectory.error());
      }
      entries.add(name, *isDirectory);
    }
  }
}

std::string listingHref(std::string_view displayName) {
  if (displayName == "*") return "*";
  std::string encoded;
  httpserver::appendEscapedPath(encoded, displayName);
  std::string_view firstSegment = std::string_view(encoded).substr(0, encoded.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) return "./" + encoded;
  return encoded;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  httpserver::appendHtmlEscaped(out, text);
}

void appendListingLine(std::string& out, std::string_view name, bool isDirectory) {
  out += "<a href=\"";
  appendHref(out, name, isDirectory);
  out += "\">";
  appendHtmlEscaped(out, name);
  if (isDirectory) out.push_back('/');
  out += "</a>\n";
}

}  // namespace ombrix::fileserver
