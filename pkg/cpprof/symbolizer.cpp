/*
 * Turns a runtime code address into a function name by finding the loaded object whose executable
 * range holds it, subtracting that object's load bias and searching the object's function list.
 * The object list is rebuilt when an address matches nothing, and each object's image is loaded on
 * first need, then carried over between rebuilds. All of this state is guarded by one mutex, which
 * the public queries take and the private helpers expect to be held already.
 */
#include "pkg/cpprof/symbolizer.hpp"

#include <cxxabi.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ombrix::cpprof {
namespace {

constexpr std::size_t kPathMax = 4096;

std::string executablePath() {
  char buf[kPathMax];
  // readlink does not terminate the text, so the returned length sets the end; a failure gives an
  // empty path.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string demangle(const std::string& systemName) {
  if (!systemName.starts_with("_Z")) return systemName;
  int status = 0;
  // With a null buffer the demangler allocates the result with malloc, hence the free below. A
  // name it rejects is returned as it came.
  char* out = abi::__cxa_demangle(systemName.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return systemName;
  std::string name(out);
  std::free(out);
  return name;
}

Symbolizer& Symbolizer::global() {
  static Symbolizer* instance = new Symbolizer;  // never destroyed: used until exit
  return *instance;
}

void Symbolizer::refreshObjects() {
  std::vector<Object> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& out = *static_cast<std::vector<Object>*>(data);
        Object o;
        o.path = info->dlpi_name ? info->dlpi_name : "";
        o.bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // Only executable segments count, so an address in an object's data belongs to no
          // object.
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            o.codeRanges.emplace_back(o.bias + ph.p_vaddr, o.bias + ph.p_vaddr + ph.p_memsz);
          }
        }
        out.push_back(std::move(o));
        return 0;
      },
      &found);
  const auto vdso = getauxval(AT_SYSINFO_EHDR);
  const std::string self = executablePath();
  for (auto& o : found) {
    // The loader lists the main program with an empty name. It gets its real path before the next
    // test, which takes a name without a leading slash for the vDSO.
    if (o.path.empty()) o.path = self;
    if (vdso != 0 && !o.path.starts_with("/")) o.memoryImage = reinterpret_cast<const void*>(vdso);
    // Keep what was already loaded for objects that are still there.
    for (auto& old : objects_) {
      // Path and bias must both match, since a library loaded again elsewhere is a different
      // mapping. Copying loadTried as well keeps a failed load from being repeated after every
      // rebuild.
      if (old.path == o.path && old.bias == o.bias) {
        o.image = old.image;
        o.loadTried = old.loadTried;
      }
    }
  }
  objects_ = std::move(found);
}

// The pointer goes into objects_, so it is valid only until the next refresh and under the lock.
Symbolizer::Object* Symbolizer::objectFor(std::uintptr_t address) {
  auto find = [&]() -> Object* {
    for (auto& o : objects_) {
      for (const auto& [lo, hi] : o.codeRanges) {
        if (address >= lo && address < hi) return &o;
      }
    }
    return nullptr;
  };
  if (auto* o = find()) return o;
  refreshObjects();  // a library may have been loaded since the last look
  return find();
}

const ElfImage* Symbolizer::imageOf(Object& object) {
  if (!object.loadTried) {
    object.loadTried = true;
    auto image = object.memoryImage ? ElfImage::fromMemory(object.memoryImage)
                                    : ElfImage::openFile(object.path);
    if (image) object.image = *image;
  }
  return object.image.get();
}

const ElfFunction* Symbolizer::functionAt(std::uintptr_t address, std::uintptr_t& bias) {
  Object* object = objectFor(address);
  if (object == nullptr) return nullptr;
  const ElfImage* image = imageOf(*object);
  if (image == nullptr) return nullptr;
  bias = object->bias;
  const auto linkAddress = address - object->bias;
  const auto& functions = image->functions();
  // Finds the first function that starts after the address and steps back one, which relies on the
  // list being sorted by start. With functions at 0x100 (size 0x20) and 0x200, 0x110 steps back to
  // 0x100 and is 0x10 in, a hit; 0x130 is 0x30 in, past the end, so it has no name.
  auto it = std::upper_bound(functions.begin(), functions.end(), linkAddress,
                             [](std::uint64_t a, const ElfFunction& f) { return a < f.value; });
  if (it == functions.begin()) return nullptr;
  --it;
  if (linkAddress - it->value >= it->size) return nullptr;
  return &*it;
}

std::optional<Symbol> Symbolizer::lookup(std::uintptr_t address) {
  std::lock_guard lock(mutex_);
  std::uintptr_t bias = 0;
  const ElfFunction* f = functionAt(address, bias);
  if (f == nullptr) return std::nullopt;
  Symbol s;
  s.systemName = std::string(f->name);
  s.name = demangle(s.systemName);
  s.start = f->value + bias;
  return s;
}

bool Symbolizer::covers(std::uintptr_t address) {
  std::lock_guard lock(mutex_);
  std::uintptr_t bias = 0;
  return functionAt(address, bias) != nullptr;
}

std::string Symbolizer::describeUnknown(std::uintptr_t address) {
  char buf[40];
  std::lock_guard lock(mutex_);
  const Object* object = objectFor(address);
  if (object == nullptr) {
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(address));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "+%#llx", static_cast<unsigned long long>(address - object->bias));
  const auto slash = object->path.rfind('/');
  return (slash == std::string::npos ? object->path : object->path.substr(slash + 1)) + buf;
}

std::string Symbolizer::buildIdOf(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Only an empty list causes a scan here; a path that is not found does not.
  if (objects_.empty()) refreshObjects();
  for (auto& o : objects_) {
    if (o.path != path) continue;
    const ElfImage* image = imageOf(o);
    return image ? image->buildId() : std::string();
  }
  return {};
}

}  // namespace ombrix::cpprof
