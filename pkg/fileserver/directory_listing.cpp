#include "pkg/fileserver/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

namespace ombrix::fileserver {
namespace {

// Directory records fetched per system call.
constexpr std::size_t kDirentBuffer = 64 * 1024;

bool isDotOrDotDot(std::string_view name) {
  return name == "." || name == "..";
}

// Bytes that stay as they are in a URL path; every other byte is written as %XX.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percentEncodePath(std::string_view path) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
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
  std::string encoded = percentEncodePath(displayName);
  std::string_view firstSegment = std::string_view(encoded).substr(0, encoded.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) return "./" + encoded;
  return encoded;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

void appendListingLine(std::string& out, std::string_view name, bool isDirectory) {
  std::string display(name);
  if (isDirectory) display += '/';
  out += "<a href=\"";
  out += listingHref(display);
  out += "\">";
  appendHtmlEscaped(out, display);
  out += "</a>\n";
}

}  // namespace ombrix::fileserver
