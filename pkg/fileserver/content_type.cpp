/*
 * Answers media type lookups from one extension table shared by the whole process. The first
 * lookup builds the table, under a once flag, from the paths set at that moment. The paths can be
 * replaced until then, and a mutex orders a replacement against the build.
 */
#include "pkg/fileserver/content_type.hpp"

#include <mutex>

namespace ombrix::fileserver {
namespace {

struct ProcessTable {
  std::mutex pathsMutex;  // guards paths and built until the table exists
  MediaTablePaths paths = MediaTablePaths::system();
  bool built = false;
  std::once_flag once;
  const ExtensionTable* table = nullptr;
};

ProcessTable& processTable() {
  static ProcessTable state;
  return state;
}

const ExtensionTable& extensionTable() {
  ProcessTable& state = processTable();
  std::call_once(state.once, [&state] {
    std::lock_guard lock(state.pathsMutex);
    // Lives until the process ends; requests may still be running at exit.
    state.table = new ExtensionTable(ExtensionTable::build(state.paths));
    // Set under the lock that also covers reading the paths, so useMediaTablePaths either changes
    // them before the build or returns false.
    state.built = true;
  });
  return *state.table;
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

std::string_view extensionOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace ombrix::fileserver
