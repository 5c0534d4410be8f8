// The diagnostics routes' form readers: the streaming reader of URL-encoded forms must keep,
// however the form is cut, what the whole parse gives for the names a route reads, and hold
// no more than a few times the form's bytes while it reads; the multipart parse keeps of a
// wanted name what the unfiltered parse has first.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/allocation_count.hpp"
#include "pkg/cpprof/form_fields.hpp"
#include "pkg/cpprof/form_values.hpp"

using namespace ombrix::cpprof;

namespace {

constexpr std::string_view kWanted[] = {"debug", "gc", "seconds"};

std::size_t keptBytes(const FormValues& values) {
  std::size_t n = 0;
  for (const auto& [name, value] : values) n += name.size() + value.size();
  return n;
}

void checkUrlEncoded(std::string_view form, std::size_t cut) {
  FormValues kept;
  {
    fuzz_memory::PeakGrowth growth;
    FormFieldReader whole(kWanted);
    whole.feed(form);
    kept = whole.finish();
    // The pair being read and the values kept, each in a string that may have doubled.
    if (growth.bytes() > 4 * form.size() + 1024) std::abort();
  }
  FormFieldReader split(kWanted);
  split.feed(form.substr(0, cut));
  split.feed(form.substr(cut));
  if (split.finish() != kept) std::abort();
  if (keptBytes(kept) > form.size()) std::abort();
  const FormValues all = parseUrlEncoded(form);
  for (std::string_view name : kWanted) {
    if (firstValue(kept, name) != firstValue(all, name)) std::abort();
  }
  if (kept.size() > std::size(kWanted)) std::abort();
}

void checkMultipart(std::string_view body) {
  const FormValues kept = parseMultipartForm(body, "b", kWanted);
  const FormValues all = parseMultipartForm(body, "b");
  for (std::string_view name : kWanted) {
    if (firstValue(kept, name) != firstValue(all, name)) std::abort();
  }
  if (kept.size() > std::size(kWanted) || keptBytes(kept) > body.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view form(reinterpret_cast<const char*>(data + 1), size - 1);
  checkUrlEncoded(form, form.empty() ? 0 : data[0] % form.size());
  checkMultipart(form);
  return 0;
}
