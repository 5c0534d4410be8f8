#include "pkg/fileserver/extension_table.hpp"

#include <sys/mman.h>

#include <array>
#include <utility>

#include "pkg/fileserver/media_type.hpp"
#include "pkg/fileserver/text_lines.hpp"
#include "pkg/fileserver/unicode_lower.hpp"

namespace ombrix::fileserver {
namespace {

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
// Buckets for about as many rows as that table has: growing a map rehashes it each time.
constexpr std::size_t kExpectedRows = 1536;

// Fields of a globs2 line: weight:type:pattern[:more].
constexpr std::size_t kGlobTypeField = 1;
constexpr std::size_t kGlobPatternField = 2;
constexpr std::size_t kGlobMinFields = 3;
constexpr std::size_t kGlobMinPattern = 3;  // "*." and at least one more byte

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

}  // namespace

ExtensionTable::RowMemory::RowMemory() {
  void* block = ::mmap(nullptr, kRowBlock, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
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

MediaTablePaths MediaTablePaths::system() {
  return {
      .globFiles = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      .typeFiles = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                    "/etc/httpd/conf/mime.types"},
  };
}

ExtensionTable ExtensionTable::build(const MediaTablePaths& paths) {
  ExtensionTable table;
  table.exact_.reserve(kExpectedRows);
  table.lower_.reserve(kExpectedRows);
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

std::optional<std::string_view> ExtensionTable::lookup(std::string_view extension) const {
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
  // An extension in lower case already is its own key in the second map: no copy to make.
  auto it =
      isLowerAscii(extension) ? lower_.find(extension) : lower_.find(lowerExtension(extension));
  if (it != lower_.end()) return it->second;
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

void ExtensionTable::addGlobLine(std::string_view line) {
  std::vector<std::string_view> fields = splitAt(line, ':');
  if (fields.size() < kGlobMinFields || fields[0].empty() || fields[0].front() == '#') return;
  std::string_view pattern = fields[kGlobPatternField];
  if (pattern.size() < kGlobMinPattern || !pattern.starts_with("*.")) return;
  std::string_view extension = pattern.substr(1);
  if (extension.find_first_of("?*[") != std::string_view::npos) return;
  // Built-in rows and earlier lines win over later lines.
  if (exact_.contains(extension)) return;
  addRow(extension, fields[kGlobTypeField]);
}

void ExtensionTable::addTypeLine(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 2 || fields[0].front() == '#') return;
  for (std::size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
    addRow("." + std::string(fields[i]), fields[0]);
  }
}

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

void ExtensionTable::store(std::string_view extension, std::string_view mediaType) {
  const std::string lower = lowerExtension(extension);
  lower_.insert_or_assign(std::pmr::string(lower, memory_->resource()), mediaType);
  exact_.insert_or_assign(std::pmr::string(extension, memory_->resource()), mediaType);
}

std::string lowerExtension(std::string_view extension) {
  bool ascii = true;
  std::string out(extension);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ascii ? out : unicodeLower(extension);
}

}  // namespace ombrix::fileserver
