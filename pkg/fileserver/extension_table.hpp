#pragma once
// The extension table: file-name extension (".html") to media type. Built-in rows first,
// then the system's media tables. Built once; afterwards only read.
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrix::fileserver {

// Where the system's media tables live. Glob files (shared MIME database) are tried first;
// the classic type files are read only when no glob file opens.
struct MediaTablePaths {
  std::vector<std::string> globFiles;
  std::vector<std::string> typeFiles;

  static MediaTablePaths system();
};

class ExtensionTable {
 public:
  // Loads the built-in rows and then the tables found at the given paths.
  static ExtensionTable build(const MediaTablePaths& paths);

  // The media type for an extension (leading "." included): exact match first, then
  // the lower-case form. Nothing when neither map has a row.
  std::optional<std::string_view> lookup(std::string_view extension) const;

 private:
  // FNV-1a: extensions are a few bytes long, and a simple byte loop hashes them in a
  // fraction of the time of the general string hash.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      std::uint64_t h = 14695981039346656037ull;
      for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
      return static_cast<std::size_t>(h);
    }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  using Map = std::pmr::unordered_map<std::pmr::string, std::pmr::string, Hash, Equal>;

  // The rows' memory: one block that the kernel fills in as it maps it, then the heap. A
  // build writes a few hundred KiB once, and on some machines touching fresh pages one by
  // one costs more than the rest of the build.
  class RowMemory {
   public:
    RowMemory();
    ~RowMemory();
    RowMemory(const RowMemory&) = delete;
    RowMemory& operator=(const RowMemory&) = delete;
    std::pmr::memory_resource* resource() { return resource_.get(); }

   private:
    void* block_ = nullptr;
    std::unique_ptr<std::pmr::monotonic_buffer_resource> resource_;
  };

  void addBuiltinRows();
  bool readGlobFile(const std::string& path);
  bool readTypeFile(const std::string& path);
  void addGlobLine(std::string_view line);
  void addTypeLine(std::string_view line);
  // Adds a row unless its media type does not parse; replaces an existing row.
  void addRow(std::string_view extension, std::string_view mediaType);
  void store(std::string_view extension, std::string_view mediaType);

  std::unique_ptr<RowMemory> memory_ = std::make_unique<RowMemory>();
  Map exact_{memory_->resource()};
  Map lower_{memory_->resource()};
};

// Lower-cases an extension the way the table's second map is keyed: ASCII letters only
// when every byte is ASCII, full Unicode lower-casing otherwise.
std::string lowerExtension(std::string_view extension);

}  // namespace ombrix::fileserver
