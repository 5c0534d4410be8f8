#pragma once
// The directory listing page:
//
//   <pre>
//   <a href="a%20b.txt">a b.txt</a>
//   <a href="docs/">docs/</a>
//   </pre>
//
// Entries sorted by name as bytes, directories (by the entry's own type, so not symbolic
// links) with a trailing "/". Nothing else is on the page.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpserver/error.hpp"

namespace ombrix::fileserver {

inline constexpr std::string_view kListingHead = "<pre>\n";
inline constexpr std::string_view kListingTail = "</pre>\n";

// All entries of one directory, names packed into one buffer.
class DirectoryEntries {
 public:
  struct Entry {
    std::size_t offset;
    std::size_t length;
    bool isDirectory;
  };

  void add(std::string_view name, bool isDirectory);
  // Orders the entries by name, comparing bytes.
  void sortByName();

  std::string_view name(const Entry& entry) const {
    return {names_.data() + entry.offset, entry.length};
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // The length of the start that every name shares.
  std::size_t sharedPrefixLength() const;

  std::string names_;
  std::vector<Entry> entries_;
};

// A sorted listing while its page is written, as compact as its names: the display names
// (a directory's with its "/") in order, each ended by a NUL, which no name holds, in
// blocks of about `blockBytes`. A block is given back as soon as its lines are out, so a
// reader that stops reading holds about the names' bytes and nothing per entry besides.
class ListingPage {
 public:
  // Large enough to come from the system and go back to it when freed.
  static constexpr std::size_t kNameBlockBytes = 256 * 1024;

  ListingPage() = default;
  explicit ListingPage(const DirectoryEntries& sorted, std::size_t blockBytes = kNameBlockBytes);

  // Appends the next lines to out, and stops after the line that brings it to `fill` bytes
  // or more: true then, though no line may be left. False once every line is out.
  bool appendLines(std::string& out, std::size_t fill);
  // The bytes of the names still held.
  std::size_t heldBytes() const;

 private:
  std::vector<std::string> blocks_;
  std::size_t block_ = 0;  // the block whose lines are being written
  std::size_t at_ = 0;     // where its next name starts
};

// Reads every entry of the open directory except "." and "..". An entry whose type the
// file system does not report is looked up without following symbolic links.
httpserver::Result<DirectoryEntries> readDirectory(int directoryFd);

// The href of a listed name: percent-encoded as a URL path, "./" in front when the first
// segment holds a ":" (so it does not read as a scheme).
std::string listingHref(std::string_view displayName);

// Appends text with & < > " ' written as HTML character references.
void appendHtmlEscaped(std::string& out, std::string_view text);

// Appends one line of the page for an entry.
void appendListingLine(std::string& out, std::string_view name, bool isDirectory);

}  // namespace ombrix::fileserver
