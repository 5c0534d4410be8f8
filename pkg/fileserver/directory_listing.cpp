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
  if (name.find(':') != std::string_view::npos) out += "./";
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

void DirectoryEntries::sortByName() {
  std::ranges::sort(entries_, [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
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
