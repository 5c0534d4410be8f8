#include "pkg/fileserver/content_type.hpp"

#include <atomic>
#include <mutex>

namespace ombrix::fileserver {
namespace {

struct ProcessTable {
  std::mutex pathsMutex;  // guards paths and built until the table exists
  MediaTablePaths paths = MediaTablePaths::system();
  bool built = false;
  std::once_flag once;
  // The table once it exists: a lookup then takes one load instead of a call_once.
  std::atomic<const ExtensionTable*> ready{nullptr};
};

ProcessTable& processTable() {
  static ProcessTable state;
  return state;
}

const ExtensionTable& extensionTable() {
  ProcessTable& state = processTable();
  if (const ExtensionTable* table = state.ready.load(std::memory_order_acquire)) return *table;
  std::call_once(state.once, [&state] {
    std::lock_guard lock(state.pathsMutex);
    // Lives until the process ends; requests may still be running at exit.
    state.ready.store(new ExtensionTable(ExtensionTable::build(state.paths)),
                      std::memory_order_release);
    state.built = true;
  });
  return *state.ready.load(std::memory_order_acquire);
}

}  // namespace

std::optional<std::string_view> typeByExtension(std::string_view extension) {
  return extensionTable().lookup(extension);
}

bool useMediaTablePaths(MediaTablePaths paths) {
  ProcessTable& state = processTable();
  std::lock_guard lock(state.pathsMutex);
  if (state.built) return false;
  state.paths = std::move(paths);
  return true;
}

}  // namespace ombrix::fileserver
