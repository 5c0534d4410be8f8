#pragma once
// The extension table: file-name extension (".html") to media type. Built-in rows first,
// then the system's media tables. Built once; afterwards only read.
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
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
  // the lower-case form. Nothing when neither has a row.
  std::optional<std::string_view> lookup(std::string_view extension) const {
    const RowIndex::Types* types = rows_.find(extension);
    if (types && types->exact.data()) return types->exact;
    return lowerRow(extension, types);
  }

 private:
  // Rows found by open addressing: twice as many slots as keys, a power of two of them,
  // probed one after another from the key's hash. Most extensions are whole in their first
  // eight bytes, read as one number: a lookup hashes and compares that number. The keys'
  // texts are copied into the table's memory.
  class RowIndex {
   public:
    // The rows of a key: for the extension written so, and for the extensions whose
    // lower-case form it is. No data: no such row.
    struct Types {
      std::string_view exact, lower;
    };
    explicit RowIndex(std::pmr::memory_resource* memory) : memory_(memory), slots_(memory) {}
    void reserve(std::size_t keys);
    const Types* find(std::string_view key) const {
      if (slots_.empty()) return nullptr;
      const std::uint64_t lead = leadOf(key);
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = slotOf(lead, key.size());; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.key.data()) return nullptr;
        if (holds(s, lead, key)) return &s.types;
      }
    }
    // The rows of the key, made empty when it has none yet.
    Types& at(std::string_view key);

   private:
    struct Slot {
      std::uint64_t lead = 0;  // the key's first eight bytes
      std::string_view key;    // no data: a free slot
      Types types;
    };
    static std::uint64_t leadOf(std::string_view key) {
      std::uint64_t lead = 0;
      const std::size_t n = key.size() < 8 ? key.size() : 8;
      for (std::size_t i = 0; i < n; ++i)
        lead |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
      return lead;
    }
    static bool holds(const Slot& slot, std::uint64_t lead, std::string_view key) {
      return slot.lead == lead && slot.key.size() == key.size() &&
             (key.size() <= 8 || slot.key.substr(8) == key.substr(8));
    }
    std::size_t slotOf(std::uint64_t lead, std::size_t size) const {
      // The high bits of a product by 2^64 / golden ratio depend on every bit of the number.
      return static_cast<std::size_t>(((lead + size) * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    Slot& slotFor(std::uint64_t lead, std::string_view key);

    std::pmr::memory_resource* memory_;
    std::pmr::vector<Slot> slots_;
    std::size_t used_ = 0;
    unsigned shift_ = 0;  // 64 minus the slots' power of two, once there are slots
  };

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

  // The row of the extension's lower-case form; `own`: the rows of the extension itself.
  std::optional<std::string_view> lowerRow(std::string_view extension,
                                           const RowIndex::Types* own) const;
  void addBuiltinRows();
  bool readGlobFile(const std::string& path);
  bool readTypeFile(const std::string& path);
  void addGlobLine(std::string_view line);
  void addTypeLine(std::string_view line);
  // Adds a row unless its media type does not parse; replaces an existing row.
  void addRow(std::string_view extension, std::string_view mediaType);
  void store(std::string_view extension, std::string_view mediaType);

  std::unique_ptr<RowMemory> memory_ = std::make_unique<RowMemory>();
  RowIndex rows_{memory_->resource()};
};

// Lower-cases an extension the way the table's lower-case rows are keyed: ASCII letters only
// when every byte is ASCII, full Unicode lower-casing otherwise.
std::string lowerExtension(std::string_view extension);

}  // namespace ombrix::fileserver
