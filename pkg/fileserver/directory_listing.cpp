#include "pkg/fileserver/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "pkg/httpserver/byte_words.hpp"
#include "pkg/httpserver/escape.hpp"
#include "pkg/httpserver/string_room.hpp"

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

namespace {

// How many of the first `limit` bytes of a and b agree; 8 bytes at a time, since the names of
// one directory often share their first dozen or two.
std::size_t agreeingStart(const char* a, const char* b, std::size_t limit) {
  std::size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    const std::uint64_t differ =
        httpserver::loadWord<std::uint64_t>(a + i) ^ httpserver::loadWord<std::uint64_t>(b + i);
    if (differ == 0) continue;
    const int bits = std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                : std::countl_zero(differ);
    return i + static_cast<std::size_t>(bits / 8);
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

std::size_t DirectoryEntries::sharedPrefixLength() const {
  if (entries_.empty()) return 0;
  std::string_view first = name(entries_.front());
  std::size_t shared = first.size();
  for (const Entry& e : entries_) {
    std::string_view n = name(e);
    shared = agreeingStart(n.data(), first.data(), std::min(shared, n.size()));
  }
  return shared;
}

namespace {

struct Keyed {
  std::uint64_t key;
  std::uint32_t index;
};

// Orders the pairs by key, one pass per byte from the least significant up; a byte that every
// key shares needs no pass. Stable: equal keys keep their order. Unlike a comparison sort it
// takes no branch on how two names compare, and a directory's names come in no order.
void sortByKey(std::vector<Keyed>& keyed) {
  if (keyed.size() < 2) return;
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (const Keyed& k : keyed)
    for (std::size_t b = 0; b < 8; ++b) ++counts[b][(k.key >> (8 * b)) & 0xFF];
  std::vector<Keyed> moved(keyed.size());
  for (std::size_t b = 0; b < 8; ++b) {
    auto& count = counts[b];
    if (count[(keyed.front().key >> (8 * b)) & 0xFF] == keyed.size()) continue;
    std::uint32_t at = 0;
    for (std::uint32_t& c : count) at += std::exchange(c, at);
    for (const Keyed& k : keyed) moved[count[(k.key >> (8 * b)) & 0xFF]++] = k;
    keyed.swap(moved);
  }
}

}  // namespace

// Names of a directory often share a long start ("IMG_2024...", "part-0000..."): past the
// start they all share, the next 8 bytes decide most comparisons as one number (big-endian,
// so numbers order as the bytes do; names hold no NUL, so the zeros after a short name put it
// before the longer names it starts). Only names with equal numbers compare the rest.
void DirectoryEntries::sortByName() {
  const std::size_t skip = sharedPrefixLength();
  std::vector<Keyed> keyed(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::string_view rest = name(entries_[i]).substr(skip);
    std::uint64_t key = 0;
    for (std::size_t b = 0; b < 8; ++b)
      key = (key << 8) | (b < rest.size() ? static_cast<unsigned char>(rest[b]) : 0u);
    keyed[i] = {key, static_cast<std::uint32_t>(i)};
  }
  sortByKey(keyed);
  auto rest = [&](const Keyed& k) { return name(entries_[k.index]).substr(skip); };
  for (auto run = keyed.begin(); run != keyed.end();) {
    auto end = std::find_if(run, keyed.end(), [&](const Keyed& k) { return k.key != run->key; });
    if (end - run > 1)
      std::sort(run, end, [&](const Keyed& a, const Keyed& b) { return rest(a) < rest(b); });
    run = end;
  }
  std::vector<Entry> sorted;
  sorted.reserve(entries_.size());
  for (const Keyed& k : keyed) sorted.push_back(entries_[k.index]);
  entries_ = std::move(sorted);
}

ListingPage::ListingPage(const DirectoryEntries& sorted, std::size_t blockBytes) {
  // Each block is sized before it is filled, so that it takes no more room than its names.
  auto displaySize = [&](const DirectoryEntries::Entry& e) { return e.length + e.isDirectory + 1; };
  std::vector<std::size_t> sizes;
  for (const auto& e : sorted.entries()) {
    if (sizes.empty() || (sizes.back() > 0 && sizes.back() + displaySize(e) > blockBytes))
      sizes.push_back(0);
    sizes.back() += displaySize(e);
  }
  blocks_.resize(sizes.size());
  char* at = nullptr;
  char* end = nullptr;
  std::size_t block = 0;
  for (const auto& e : sorted.entries()) {
    if (at == end) {
      at = httpserver::appendRoom(blocks_[block], sizes[block]);
      end = at + sizes[block++];
    }
    at = httpserver::copyBytes(at, sorted.name(e));
    if (e.isDirectory) *at++ = '/';
    *at++ = '\0';
  }
}

bool ListingPage::appendLines(std::string& out, std::size_t fill) {
  while (block_ < blocks_.size()) {
    std::string& names = blocks_[block_];
    const std::size_t end = names.find('\0', at_);
    std::string_view display(names.data() + at_, end - at_);
    const bool isDirectory = display.ends_with('/');  // no name holds a "/"
    if (isDirectory) display.remove_suffix(1);
    appendListingLine(out, display, isDirectory);
    at_ = end + 1;
    if (at_ == names.size()) {
      std::string().swap(names);
      ++block_;
      at_ = 0;
    }
    if (out.size() >= fill) return true;
  }
  return false;
}

std::size_t ListingPage::heldBytes() const {
  std::size_t bytes = 0;
  for (std::size_t i = block_; i < blocks_.size(); ++i) bytes += blocks_[i].size();
  return bytes;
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

namespace {

// A name that neither escape changes, and without the ":" that would put "./" in front of
// its href: most names.
bool isPlainInListing(std::string_view name) {
  return httpserver::neitherEscapeChanges(name) && name.find(':') == std::string_view::npos;
}

// The line of a plain name: the name twice, written in one go.
void appendPlainListingLine(std::string& out, std::string_view name, bool isDirectory) {
  using httpserver::copyBytes;
  constexpr std::string_view open = "<a href=\"", middle = "\">", close = "</a>\n";
  const std::string_view slash = isDirectory ? "/" : "";
  char* at = httpserver::appendRoom(
      out, open.size() + middle.size() + close.size() + 2 * (name.size() + slash.size()));
  at = copyBytes(at, open);
  at = copyBytes(at, name);
  at = copyBytes(at, slash);
  at = copyBytes(at, middle);
  at = copyBytes(at, name);
  at = copyBytes(at, slash);
  copyBytes(at, close);
}

}  // namespace

void appendListingLine(std::string& out, std::string_view name, bool isDirectory) {
  if (isPlainInListing(name)) return appendPlainListingLine(out, name, isDirectory);
  out += "<a href=\"";
  appendHref(out, name, isDirectory);
  out += "\">";
  appendHtmlEscaped(out, name);
  if (isDirectory) out.push_back('/');
  out += "</a>\n";
}

}  // namespace ombrix::fileserver
