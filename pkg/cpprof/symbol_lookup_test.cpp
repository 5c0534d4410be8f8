/*
 * Checks how "+"-separated text becomes addresses and how an address becomes a line of output.
 * Word splitting is driven with literal chunks, and address filtering with an invented predicate,
 * so neither needs real symbols. The line tests go through the process-wide symbolizer instead,
 * and pass only if it can read this binary's own symbol table.
 */
#include "pkg/cpprof/symbol_lookup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ombrix::cpprof {
namespace {

// Kept out of line so that it has an address and a symbol of its own for the line tests to look
// up.
__attribute__((noinline)) int knownFunction(int x) {
  asm volatile("" ::: "memory");
  return x + 1;
}

std::vector<std::string> words(const std::vector<std::string>& chunks, bool* ok) {
  std::vector<std::string> out;
  SymbolWordReader reader;
  auto onWord = [&](std::string_view w) { out.emplace_back(w); };
  *ok = true;
  for (const auto& c : chunks) {
    if (!reader.feed(c, onWord)) {
      *ok = false;
      // A refused word ends the input, so finish is not called here: it would add an empty word
      // after the long one.
      return out;
    }
  }
  reader.finish(onWord);
  return out;
}

TEST(SymbolWordReader, SplitsAtPlusAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"0x1+0x2"}, {"0x1", "0x2"}},
      {{"0x1", "+0", "x2+"}, {"0x1", "0x2", ""}},
      {{""}, {""}},
      {{"++"}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(words(c.chunks, &ok), c.want);
    EXPECT_TRUE(ok);
  }
}

TEST(SymbolWordReader, RefusesWordsThatOutgrowTheBuffer) {
  bool ok = true;
  const std::string fits(kSymbolReadBuffer - 1, '1');
  auto got = words({fits + "+" + fits}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.size(), 2u);

  const std::string tooLong(kSymbolReadBuffer, '1');
  // The long word arrives as 100 + 3996 = 4096 characters, so its last digit trips the limit in
  // the third chunk and "+0x2" is never looked at.
  got = words({"0x1+", tooLong.substr(0, 100), tooLong.substr(100) + "+0x2"}, &ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(got.size(), 2u);  // the long word is handed over, nothing after it
  EXPECT_EQ(got[1], tooLong);
  // The reply's failure line states the limit that was hit.
  EXPECT_NE(std::string_view(kWordTooLong).find(std::to_string(kSymbolReadBuffer) + "-byte"),
            std::string_view::npos);
}

TEST(SymbolLine, NamesAddressesInAnyBaseInsideFunctions) {
  EXPECT_EQ(knownFunction(1), 2);
  const auto address = reinterpret_cast<std::uintptr_t>(&knownFunction) + 2;
  char hex[24], oct[32];
  std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
  std::snprintf(oct, sizeof oct, "0%llo", static_cast<unsigned long long>(address));
  const std::string want =
      std::string(hex) + " ombrix::cpprof::(anonymous namespace)::knownFunction(int)\n";
  EXPECT_EQ(symbolLine(hex), want);
  EXPECT_EQ(symbolLine(std::to_string(address)), want);
  EXPECT_EQ(symbolLine(oct), want);
  EXPECT_EQ(symbolLine("0"), "");
  EXPECT_EQ(symbolLine(""), "");
  EXPECT_EQ(symbolLine("zz"), "");
  EXPECT_EQ(symbolLine("0x10"), "");  // no function there
}

TEST(SymbolAddressReader, KeepsOnlyAddressesThatNameAFunction) {
  // Here every address above 0x1000 that ends in 0 "names a function".
  auto known = [](std::uint64_t a) { return a > 0x1000 && a % 16 == 0; };
  SymbolAddressReader reader(known);
  // The trailing "0x20" is unfinished and joins the next chunk's "00" to make 0x2000. 8208 is
  // 0x2010 and passes, while 0x2001 fails the predicate. Octal 020000 is 0x2000 again: repeats are
  // kept, in input order.
  EXPECT_TRUE(reader.feed("0x2000+zz+0+0x2001+8208+0x20"));
  EXPECT_TRUE(reader.feed("00+020000+"));
  EXPECT_TRUE(reader.feed("0x2000"));
  reader.finish();
  EXPECT_EQ(reader.addresses(), (std::vector<std::uint64_t>{0x2000, 8208, 0x2000, 020000, 0x2000}));

  SymbolAddressReader tooLong(known);
  EXPECT_TRUE(tooLong.feed("0x3000+"));
  // The refused word still reaches the filter but adds no address, and what was read before it
  // stays.
  EXPECT_FALSE(tooLong.feed(std::string(kSymbolReadBuffer, '1')));
  EXPECT_EQ(tooLong.addresses(), (std::vector<std::uint64_t>{0x3000}));
}

TEST(SymbolLine, AppendsTheLineOfAKnownAddressOnly) {
  const auto address = reinterpret_cast<std::uintptr_t>(&knownFunction) + 1;
  EXPECT_TRUE(namesFunction(address));
  EXPECT_FALSE(namesFunction(16));
  std::string out = "x";
  appendSymbolLine(out, 16);
  EXPECT_EQ(out, "x");
  appendSymbolLine(out, address);
  EXPECT_EQ(out, "x" + symbolLine(std::to_string(address)));
  EXPECT_TRUE(out.ends_with("knownFunction(int)\n")) << out;
}

}  // namespace
}  // namespace ombrix::cpprof
