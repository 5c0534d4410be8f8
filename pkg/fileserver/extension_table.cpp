/*
 * Builds the table that gives a file extension its media type. The built-in rows go in first, then
 * the first glob file that opens, or failing that every mime.types file. All rows end in store,
 * which copies the text into the table's own memory and files it under the extension as written
 * and under its lower-case form. The order of loading decides who wins: a glob line gives way to
 * an existing exact row, while a mime.types line replaces it.
 */
#include "pkg/fileserver/extension_table.hpp"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "pkg/fileserver/media_type.hpp"
#include "pkg/fileserver/text_lines.hpp"
#include "pkg/fileserver/unicode_lower.hpp"

namespace ombrix::fileserver {
namespace {

// These rows go straight to store, past the step in addRow that adds a charset, so a text type has
// to carry its own here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBuiltinRows{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Room for the system's table as Debian ships it (about 290 KiB of rows) with some to spare.
constexpr std::size_t kRowBlock = 384 * 1024;
// Slots for about as many keys as that table has: growing the index places every key again.
constexpr std::size_t kExpectedRows = 1536;

// Fields of a globs2 line: weight:type:pattern[:more].
constexpr std::size_t kGlobTypeField = 1;
constexpr std::size_t kGlobPatternField = 2;
constexpr std::size_t kGlobMinFields = 3;
constexpr std::size_t kGlobMinPattern = 3;  // "*." and at least one more byte

// Keeps empty fields, so "a::b" gives three and an empty line gives one empty field; a field's
// number thus stays its position in the line.
std::vector<std::string_view> splitAt(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t at = line.find(separator);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return fields;
    line.remove_prefix(at + 1);
  }
}

bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of blanks count as one separator and no field is ever empty, which lets addTypeLine call
// front() on each without a check. A blank line gives no fields.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A copy of the text that lives as long as the memory.
std::string_view copyInto(std::pmr::memory_resource& memory, std::string_view text) {
  char* copy = static_cast<char*>(memory.allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

}  // namespace

ExtensionTable::RowMemory::RowMemory() {
  // MAP_POPULATE has the pages brought in by this one call instead of one fault at a time as rows
  // are written.
  void* block = ::mmap(nullptr, kRowBlock, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // Without the block the table still works, with its rows on the heap. The same happens to rows
  // that no longer fit once the block is used up.
  if (block == MAP_FAILED) {
    resource_ = std::make_unique<std::pmr::monotonic_buffer_resource>();
    return;
  }
  block_ = block;
  resource_ = std::make_unique<std::pmr::monotonic_buffer_resource>(block, kRowBlock);
}

ExtensionTable::RowMemory::~RowMemory() {
  resource_.reset();  // gives back what it took from the heap before the block goes
  if (block_) ::munmap(block_, kRowBlock);
}

// Keeps the slot count a power of two and at least twice the keys. For 1536 keys that is 4096
// slots, and shift_ becomes 64 - 12 = 52, which leaves 12 bits of a 64-bit number, enough to name
// any slot. A larger table is never shrunk.
void ExtensionTable::RowIndex::reserve(std::size_t keys) {
  std::size_t slots = 16;
  while (slots < 2 * keys) slots *= 2;
  if (slots <= slots_.size()) return;
  std::pmr::vector<Slot> old(slots, memory_);
  old.swap(slots_);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  // A key's place depends on the slot count, so each filled slot is placed anew; a null key
  // pointer marks an empty one.
  for (const Slot& s : old)
    if (s.key.data()) slotFor(s.lead, s.key) = s;
}

// Linear probing: returns the slot that holds the key, or the first empty one where it belongs.
// The mask wraps the search to the start and needs a power of two; the loop ends for an absent key
// only because at() leaves at least half of the slots empty.
ExtensionTable::RowIndex::Slot& ExtensionTable::RowIndex::slotFor(std::uint64_t lead,
                                                                  std::string_view key) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slotOf(lead, key.size());
  while (slots_[i].key.data() && !holds(slots_[i], lead, key)) i = (i + 1) & mask;
  return slots_[i];
}

// The reference holds only until the next call that grows the table, since growing moves the
// slots.
ExtensionTable::RowIndex::Types& ExtensionTable::RowIndex::at(std::string_view key) {
  // Must come before the search, or the slot found would belong to the old array. With 4096 slots
  // the table doubles when 2048 keys are in and at() is called again: 2 * 2049 is more than 4096.
  if (2 * (used_ + 1) > slots_.size()) reserve(used_ + 1);
  const std::uint64_t lead = leadOf(key);
  Slot& slot = slotFor(lead, key);
  if (!slot.key.data()) {
    slot = {lead, copyInto(*memory_, key), {}};
    ++used_;
  }
  return slot.types;
}

// Order matters in both lists: the first glob file that opens ends the search, while type files
// are all read and a later one overrides an earlier one.
MediaTablePaths MediaTablePaths::system() {
  return {
      .globFiles = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      .typeFiles = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                    "/etc/httpd/conf/mime.types"},
  };
}

ExtensionTable ExtensionTable::build(const MediaTablePaths& paths) {
  ExtensionTable table;
  table.rows_.reserve(kExpectedRows);
  table.addBuiltinRows();
  for (const std::string& path : paths.globFiles) {
    // The first glob file that opens is the whole system table.
    if (table.readGlobFile(path)) return table;
  }
  for (const std::string& path : paths.typeFiles) table.readTypeFile(path);
  return table;
}

namespace {

// Whether lowerExtension would leave the extension as it is: ASCII without capitals.
bool isLowerAscii(std::string_view extension) {
  for (char c : extension) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Here own is the entry of the extension as written, so ".png" needs no second lookup, while
// ".PNG" is looked up again as ".png". An entry may exist without a lower type, hence the second
// test.
std::optional<std::string_view> ExtensionTable::lowerRow(std::string_view extension,
                                                         const RowIndex::Types* own) const {
  // An extension in lower case already is its own lower-case key.
  const RowIndex::Types* types =
      isLowerAscii(extension) ? own : rows_.find(lowerExtension(extension));
  if (types && types->lower.data()) return types->lower;
  return std::nullopt;
}

void ExtensionTable::addBuiltinRows() {
  for (const auto& [extension, mediaType] : kBuiltinRows) store(extension, mediaType);
}

bool ExtensionTable::readGlobFile(const std::string& path) {
  return forEachLine(path.c_str(), [this](std::string_view line) { addGlobLine(line); });
}

bool ExtensionTable::readTypeFile(const std::string& path) {
  return forEachLine(path.c_str(), [this](std::string_view line) { addTypeLine(line); });
}

// For "50:image/png:*.png" the pattern is the third field and the row is ".png" with image/png.
// The weight is not used, so among lines for the same extension the first one wins.
void ExtensionTable::addGlobLine(std::string_view line) {
  std::vector<std::string_view> fields = splitAt(line, ':');
  if (fields.size() < kGlobMinFields || fields[0].empty() || fields[0].front() == '#') return;
  std::string_view pattern = fields[kGlobPatternField];
  if (pattern.size() < kGlobMinPattern || !pattern.starts_with("*.")) return;
  std::string_view extension = pattern.substr(1);
  // Rows are found by exact text, so a pattern with a further wildcard cannot become one.
  if (extension.find_first_of("?*[") != std::string_view::npos) return;
  // Built-in rows and earlier lines win over later lines.
  if (const RowIndex::Types* types = rows_.find(extension); types && types->exact.data()) return;
  addRow(extension, fields[kGlobTypeField]);
}

// "text/html html htm" gives rows for ".html" and ".htm". A field that starts with "#" ends the
// line.
void ExtensionTable::addTypeLine(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 2 || fields[0].front() == '#') return;
  for (std::size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
    addRow("." + std::string(fields[i]), fields[0]);
  }
}

// A type that does not parse adds no row. The text is kept as given unless a charset has to be
// added; only then is it written anew from its parsed parts.
void ExtensionTable::addRow(std::string_view extension, std::string_view mediaType) {
  std::optional<MediaType> parsed = parseMediaType(mediaType);
  if (!parsed) return;
  std::string row(mediaType);
  // Text without a declared charset is served as UTF-8.
  if (mediaType.starts_with("text/")) {
    auto charset = parsed->params.find("charset");
    if (charset == parsed->params.end() || charset->second.empty()) {
      parsed->params.insert_or_assign("charset", "utf-8");
      row = formatMediaType(*parsed);
    }
  }
  store(extension, row);
}

// Both entries view one copy, needed because addRow passes a local string. Storing ".PNG" sets
// lower under ".png" and exact under ".PNG", so an entry can have just one of the two. Each at()
// is used up in its own statement, as the second may move the slots.
void ExtensionTable::store(std::string_view extension, std::string_view mediaType) {
  const std::string_view type = copyInto(*memory_->resource(), mediaType);
  rows_.at(lowerExtension(extension)).lower = type;
  rows_.at(extension).exact = type;
}

std::string lowerExtension(std::string_view extension) {
  bool ascii = true;
  std::string out(extension);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The ASCII result is dropped once a byte of 0x80 or above was seen; the Unicode lowering then
  // starts from the untouched input.
  return ascii ? out : unicodeLower(extension);
}

}  // namespace ombrix::fileserver
