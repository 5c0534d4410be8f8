// The symbol route's word reader: however its input is cut, it must hand out the words of
// the input between "+" signs, none longer than its buffer, and stop at the first that would
// be; the address reader keeps the addresses of the words it is told name a function, in
// about 8 bytes each and the word being read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/allocation_count.hpp"
#include "pkg/cpprof/symbol_lookup.hpp"

using namespace ombrix::cpprof;

namespace {

struct Read {
  std::vector<std::string> words;
  bool ok = true;
};

Read readWords(std::string_view input, std::size_t cut) {
  Read r;
  SymbolWordReader reader;
  auto onWord = [&](std::string_view w) {
    if (w.size() > kSymbolReadBuffer) std::abort();
    r.words.emplace_back(w);
  };
  r.ok = reader.feed(input.substr(0, cut), onWord) && reader.feed(input.substr(cut), onWord);
  if (r.ok) reader.finish(onWord);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes say where the input is cut.
  const std::size_t cutAt = data[0] | data[1] << 8;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = input.empty() ? 0 : cutAt % input.size();
  const Read whole = readWords(input, input.size());
  const Read split = readWords(input, cut);
  if (whole.ok != split.ok || whole.words != split.words) std::abort();
  if (whole.ok) {
    std::string joined;
    for (std::size_t i = 0; i < whole.words.size(); ++i) joined += (i ? "+" : "") + whole.words[i];
    if (joined != input) std::abort();
  }
  // Every other number "names a function": the reader keeps exactly those, in order.
  auto known = [](std::uint64_t a) { return a % 2 == 1; };
  fuzz_memory::PeakGrowth growth;
  SymbolAddressReader reader(known);
  const bool ok = reader.feed(input.substr(0, cut)) && reader.feed(input.substr(cut));
  if (ok) reader.finish();
  // The addresses in a vector that may have doubled, and the word in a string that may have
  // (while growing past the buffer's size, both the old and the new string).
  if (growth.bytes() >
      2 * sizeof(std::uint64_t) * reader.addresses().size() + 4 * kSymbolReadBuffer)
    std::abort();
  std::vector<std::uint64_t> want;
  for (const auto& w : whole.words) {
    const auto a = parseUintAnyBase(w);
    if (a && *a != 0 && known(*a)) want.push_back(*a);
  }
  if (ok != whole.ok || reader.addresses() != want) std::abort();
  return 0;
}
