#include "response_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "header.hpp"

namespace ombrix::httpserver {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(std::span<const Header::Field> fields) {
  Pairs out;
  for (const Header::Field& f : fields) out.emplace_back(f.name, f.value);
  return out;
}

std::vector<Header::Field> scanned(const Header& h) {
  std::vector<Header::Field> out;
  for (Header::Field f : h) out.push_back(f);
  return out;
}

// The views come out in the byte order of their names, fields of one name in the order they
// were added: as a stable sort by the whole name puts them. Names share long beginnings,
// are shorter than eight bytes, hold bytes above 127 or a zero byte; the headers are small
// (with and without their records' places) and larger than the views on the stack.
TEST(FieldViews, SortAgreesWithAStableSortByName) {
  const std::vector<std::string> names = {"Content-Type",
                                          "Content-Length",
                                          "Content-Typf",
                                          "Content",
                                          "Conten",
                                          "C",
                                          "Cache-Control",
                                          "X-Content-Type-Options",
                                          "Pragma",
                                          "Date",
                                          "Etag",
                                          "A",
                                          std::string("A\0", 2),
                                          std::string("Content\xe9", 8),
                                          "Content-\xe9",
                                          "Contenu",
                                          "Vary",
                                          "X"};
  unsigned seed = 11;
  auto next = [&seed](std::size_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 3000; ++round) {
    Header h;
    const std::size_t count = round < 1000 ? next(17) : next(40);
    for (std::size_t i = 0; i < count; ++i) h.add(names[next(names.size())], std::to_string(i));
    if (round % 3 == 0) h.records();  // the places are given up: the views come from a scan
    std::vector<Header::Field> want = scanned(h);
    std::stable_sort(want.begin(), want.end(), [](const Header::Field& a, const Header::Field& b) {
      return a.name < b.name;
    });
    FieldViews views(h);
    ASSERT_EQ(pairsOf(views.all()), pairsOf(scanned(h))) << round;
    views.sortByName();
    ASSERT_EQ(pairsOf(views.all()), pairsOf(want)) << round;
  }
}

// The fields that decide a reply's framing are found by their exact (stored) names; the
// first field of a name counts.
TEST(KnownFields, FindsTheFirstOfEachByItsExactName) {
  Header h;
  h.add("Content-Length", "5");
  h.add("Content-Length", "6");
  h.add("Content-Lengthx", "7");
  h.add("Content-Type", "text/plain");
  h.add("Content-Encoding", "gzip");
  h.add("Transfer-Encoding", "chunked");
  h.add("Connection", "close");
  h.add("Trailer", "X");
  h.add("Dates", "no");
  FieldViews views(h);
  KnownFields known = knownFields(views.all());
  EXPECT_EQ(known.contentLength, "5");
  EXPECT_EQ(known.contentType, "text/plain");
  EXPECT_EQ(known.contentEncoding, "gzip");
  EXPECT_EQ(known.transferEncoding, "chunked");
  EXPECT_EQ(known.connection, "close");
  EXPECT_TRUE(known.trailer);
  EXPECT_FALSE(known.date);
  h.clear();
  h.set("Date", "x");
  h.set("Content-Typ", "y");
  FieldViews other(h);
  known = knownFields(other.all());
  EXPECT_TRUE(known.date);
  EXPECT_FALSE(known.trailer);
  EXPECT_FALSE(known.contentType || known.contentLength || known.connection ||
               known.contentEncoding || known.transferEncoding);
}

}  // namespace
}  // namespace ombrix::httpserver
