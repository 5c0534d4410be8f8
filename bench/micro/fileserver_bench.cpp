// Micro-benchmarks of the file tree's pure functions: Range values, multipart layout,
// content sniffing, content type by extension, and the listing page of 1,000 entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/fileserver/byte_range.hpp"
#include "pkg/fileserver/content_type.hpp"
#include "pkg/fileserver/directory_listing.hpp"
#include "pkg/fileserver/extension_table.hpp"
#include "pkg/fileserver/multipart.hpp"
#include "pkg/fileserver/sniff.hpp"

namespace {

namespace fs = ombrix::fileserver;

constexpr std::int64_t kBigFile = 256ll << 20;

void BM_ParseRangeSingle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fs::parseRange("bytes=1000-1999", kBigFile));
}

void BM_ParseRangeTwo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fs::parseRange("bytes=0-99,1000-1099", kBigFile));
}

void BM_ParseRangeSuffixAndOpen(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(fs::parseRange("bytes=-500, 9500-, 10-20 ,30-40", kBigFile));
}

void BM_ContentRange(benchmark::State& state) {
  fs::ByteRange r{1000, 1000};
  for (auto _ : state) benchmark::DoNotOptimize(fs::ContentRange(r, kBigFile));
}

void BM_MultipartLayoutTwoParts(benchmark::State& state) {
  std::vector<fs::ByteRange> ranges{{0, 100}, {1000, 100}};
  std::string boundary(2 * fs::kBoundaryRandomBytes, 'a');
  for (auto _ : state) {
    fs::MultipartLayout layout(boundary, "application/octet-stream", kBigFile);
    benchmark::DoNotOptimize(layout.bodyLength(ranges));
    benchmark::DoNotOptimize(layout.partHeader(0, ranges[0]));
    benchmark::DoNotOptimize(layout.partHeader(1, ranges[1]));
    benchmark::DoNotOptimize(layout.closing());
  }
}

void BM_NewBoundary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fs::newBoundary());
}

std::string sniffSample(std::string_view prefix, char fill) {
  std::string s(prefix);
  s.resize(fs::kSniffLength, fill);
  return s;
}

void BM_SniffHtml(benchmark::State& state) {
  std::string data = sniffSample("\n\n  <!DOCTYPE html><html><head><title>x</title>", ' ');
  for (auto _ : state) benchmark::DoNotOptimize(fs::detectContentType(data));
}

void BM_SniffPng(benchmark::State& state) {
  std::string data = sniffSample("\x89PNG\r\n\x1a\n", '\0');
  for (auto _ : state) benchmark::DoNotOptimize(fs::detectContentType(data));
}

void BM_SniffPlainText(benchmark::State& state) {
  std::string data = sniffSample("The quick brown fox jumps over the lazy dog. ", 'x');
  for (auto _ : state) benchmark::DoNotOptimize(fs::detectContentType(data));
}

void BM_SniffBinary(benchmark::State& state) {
  std::string data = sniffSample("\x01\x02\x03", '\x7f');
  for (auto _ : state) benchmark::DoNotOptimize(fs::detectContentType(data));
}

void BM_TypeByExtension(benchmark::State& state) {
  benchmark::DoNotOptimize(fs::typeByExtension(".html"));  // builds the table once
  for (auto _ : state) benchmark::DoNotOptimize(fs::typeByExtension(".txt"));
}

// The first request pays for this: reading the system's media-type table.
void BM_BuildSystemExtensionTable(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(fs::ExtensionTable::build(fs::MediaTablePaths::system()));
}

// 1,000 names of 20 characters, in an order that is not sorted.
std::string entryName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "entry-%06d-%07d", (i * 7919) % 1000, i);
  return name;
}

fs::DirectoryEntries thousandEntries() {
  fs::DirectoryEntries entries;
  for (int i = 0; i < 1000; ++i) entries.add(entryName(i), i % 50 == 0);
  return entries;
}

void BM_ListingSort1000(benchmark::State& state) {
  fs::DirectoryEntries base = thousandEntries();
  for (auto _ : state) {
    fs::DirectoryEntries entries = base;
    entries.sortByName();
    benchmark::DoNotOptimize(entries);
  }
}

// The sorted entries put in the compact form a reply keeps, and the page written from it.
std::string pageOf(const fs::DirectoryEntries& sorted) {
  fs::ListingPage compact(sorted);
  std::string page(fs::kListingHead);
  while (compact.appendLines(page, std::string::npos)) {
  }
  page += fs::kListingTail;
  return page;
}

// What the blocking-work thread adds after the sort: the compact form a reply keeps.
void BM_ListingCompact1000(benchmark::State& state) {
  fs::DirectoryEntries entries = thousandEntries();
  entries.sortByName();
  for (auto _ : state) {
    fs::ListingPage compact(entries);
    benchmark::DoNotOptimize(compact);
  }
}

void BM_ListingPage1000(benchmark::State& state) {
  fs::DirectoryEntries entries = thousandEntries();
  entries.sortByName();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = pageOf(entries);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ListingHrefPlain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fs::listingHref("entry-000123-0000456"));
}

void BM_ListingHrefEscaped(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fs::listingHref("a b:c?d#e%f&g<h>.txt"));
}

// The whole listing of a real directory of 1,000 files: read, sort, write the page.
class RealDirectory : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (!dir_.empty()) return;
    char tmpl[] = "/tmp/ombrix-micro-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    for (int i = 0; i < 1000; ++i) {
      int fd = ::open((dir_ + "/" + entryName(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
  void TearDown(const benchmark::State&) override {}
  ~RealDirectory() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 protected:
  std::string dir_;
};

BENCHMARK_F(RealDirectory, BM_ListingReadSortPage1000)(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) std::abort();
    auto entries = fs::readDirectory(fd);
    ::close(fd);
    if (!entries) std::abort();
    entries->sortByName();
    std::string page = pageOf(*entries);
    benchmark::DoNotOptimize(page);
  }
}

}  // namespace

BENCHMARK(BM_ParseRangeSingle);
BENCHMARK(BM_ParseRangeTwo);
BENCHMARK(BM_ParseRangeSuffixAndOpen);
BENCHMARK(BM_ContentRange);
BENCHMARK(BM_MultipartLayoutTwoParts);
BENCHMARK(BM_NewBoundary);
BENCHMARK(BM_SniffHtml);
BENCHMARK(BM_SniffPng);
BENCHMARK(BM_SniffPlainText);
BENCHMARK(BM_SniffBinary);
BENCHMARK(BM_TypeByExtension);
BENCHMARK(BM_BuildSystemExtensionTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListingSort1000);
BENCHMARK(BM_ListingCompact1000);
BENCHMARK(BM_ListingPage1000);
BENCHMARK(BM_ListingHrefPlain);
BENCHMARK(BM_ListingHrefEscaped);
