#include "pkg/fileserver/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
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
constexpr std::array<bool, 256> kKeptInPath = [] {
  std::array<bool, 256> kept{};
  for (int c = 'a'; c <= 'z'; ++c) kept[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) kept[c] = true;
  for (int c = '0'; c <= '9'; ++c) kept[c] = true;
  for (char c : std::string_view("-._~$&+,/:;=@")) kept[static_cast<unsigned char>(c)] = true;
  return kept;
}();

void appendPercentEncoded(std::string& out, std::string_view path) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::size_t run = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (kKeptInPath[c]) continue;
    out.append(path.data() + run, i - run);
    run = i + 1;
    char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(escaped, 3);
  }
  out.append(path.data() + run, path.size() - run);
}

// The href of an entry. Names hold no "/", so the first segment of the encoded display
// name is the encoded name, which holds a ":" exactly when the name does.
void appendHref(std::string& out, std::string_view name, bool isDirectory) {
  if (name == "*" && !isDirectory) {
    out.push_back('*');
    return;
  }
  if (name.find(':') != std::string_view::npos) out += "./";
  appendPercentEncoded(out, name);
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
  appendPercentEncoded(encoded, displayName);
  std::string_view firstSegment = std::string_view(encoded).substr(0, encoded.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) return "./" + encoded;
  return encoded;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  // One table look-up per byte; runs of ordinary bytes are copied in one piece.
  static constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> special{};
    for (char c : std::string_view("&<>\"'")) special[static_cast<unsigned char>(c)] = true;
    return special;
  }();
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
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
      default:
        out += "&#39;";
        break;
    }
  }
  out.append(text.data() + run, text.size() - run);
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
