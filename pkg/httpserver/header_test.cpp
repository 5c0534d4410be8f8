#include "header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "http_date.hpp"
#include "status_text.hpp"
#include "string_room.hpp"

namespace ombrix::httpserver {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"pragma", "Pragma"},
      {"content-type", "Content-Type"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"foo bar", "foo bar"},  // not a token: unchanged
      {"a--b", "A--B"},
      {"", ""},
      {"Content-Type", "Content-Type"},    // canonical already
      {"Content-type", "Content-Type"},    // one letter off, late in the name
      {"content-type ", "content-type "},  // the last byte is not a token's
      {"-x", "-X"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

// Literal names are looked up as written when they are canonical; the others, and every
// name that is not a literal, are put in canonical form first. Both kinds reach the same
// records.
TEST(FieldName, LiteralsAndOtherNamesFindTheSameRecords) {
  static_assert(FieldName("Content-Type").canonical());
  static_assert(!FieldName("content-type").canonical());
  static_assert(!FieldName("X Y").canonical());
  static_assert(!FieldName("A:b").canonical());
  static_assert(!FieldName("").canonical());
  Header h;
  h.set("content-type", "a");
  h.set("Content-Type", "b");
  std::string runtime = "CONTENT-TYPE";
  EXPECT_EQ(h.values(runtime), (std::vector<std::string_view>{"b"}));
  h.add(std::string_view("content-TYPE"), "c");
  EXPECT_EQ(h.values("Content-Type"), (std::vector<std::string_view>{"b", "c"}));
  h.set("A:b", "d");  // not a token name: kept with its colon as a space
  EXPECT_EQ(h.records(), "Content-Type:b\nContent-Type:c\nA b:d\n");
  EXPECT_FALSE(h.has("A:b"));
  h.del("Content-Type");
  EXPECT_EQ(h.records(), "A b:d\n");
}

TEST(Header, SetReplacesAndLookupIgnoresCase) {
  Header h;
  h.add("Accept", "a");
  h.add("accept", "b");
  EXPECT_EQ(h.values("ACCEPT").size(), 2u);
  h.set("accept", "c");
  ASSERT_EQ(h.values("Accept").size(), 1u);
  EXPECT_EQ(h.get("accept"), "c");
  h.del("Accept");
  EXPECT_FALSE(h.has("accept"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(Header, RecordsKeepOrderAndLineBreaksBecomeSpaces) {
  Header h;
  h.add("b", "1");
  h.add("a", "two\r\nlines");
  h.add("b", "3");
  h.add("x:y", "z");  // not a token: stays one (non-token) name
  std::vector<std::string> seen;
  for (Header::Field f : h) seen.push_back(std::string(f.name) + "=" + std::string(f.value));
  EXPECT_EQ(seen, (std::vector<std::string>{"B=1", "A=two  lines", "B=3", "x y=z"}));
  EXPECT_EQ(h.size(), 4u);
  h.del("b");
  EXPECT_EQ(h.records(), "A:two  lines\nx y:z\n");
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
}

// A long random run of edits and lookups, checked against a plain list of pairs: names
// differ in case, some are not tokens, some hold a colon, and values can look like the
// start of another record.
TEST(Header, AgreesWithAListOfPairsOverRandomEdits) {
  const std::vector<std::string> names = {"Content-Type",
                                          "content-type",
                                          "CONTENT-LENGTH",
                                          "Content-Length",
                                          "x",
                                          "X",
                                          "Bad Name",
                                          "bad name",
                                          "a:b",
                                          "",
                                          "Set-Cookie",
                                          "set-cookie"};
  const std::vector<std::string> values = {"", "v", "x:1", "Content-Type:text", " a b ", "\nX:y"};
  auto stored = [](std::string n) {
    for (char& c : n)
      if (c == ':' || c == '\r' || c == '\n') c = ' ';
    return canonicalHeaderKey(n);
  };
  auto storedValue = [](std::string v) {
    for (char& c : v)
      if (c == '\r' || c == '\n') c = ' ';
    return v;
  };
  // A query matches a stored name when its canonical form equals it; a query with a colon
  // or a line break matches nothing.
  auto matches = [](const std::string& query, const std::string& name) {
    if (query.find_first_of(":\r\n") != std::string::npos) return false;
    return canonicalHeaderKey(query) == name;
  };
  std::vector<std::pair<std::string, std::string>> model;
  // Whether a non-token name was stored since the last clear: the header may then no
  // longer promise that its names are tokens, and must while there was none.
  bool storedNonToken = false;
  Header h;
  unsigned seed = 7;
  auto next = [&seed](std::size_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % n;
  };
  int placedSteps = 0;
  std::size_t mostSinceClear = 0;
  for (int step = 0; step < 20000; ++step) {
    const std::string& n = names[next(names.size())];
    const std::string& v = values[next(values.size())];
    switch (next(4)) {
      case 0:
        h.add(n, v);
        model.emplace_back(stored(n), storedValue(v));
        storedNonToken = storedNonToken || !isToken(model.back().first);
        break;
      case 1:
      case 2: {
        std::erase_if(model, [&](const auto& f) { return matches(n, f.first); });
        if (next(2) == 0) {
          h.del(n);
        } else {
          h.set(n, v);
          model.emplace_back(stored(n), storedValue(v));
          storedNonToken = storedNonToken || !isToken(model.back().first);
        }
        break;
      }
      default:
        break;
    }
    std::vector<std::string_view> want;
    for (const auto& f : model)
      if (matches(n, f.first)) want.push_back(f.second);
    ASSERT_EQ(h.values(n), want) << "step " << step << " name \"" << n << "\"";
    ASSERT_EQ(h.find(n).has_value(), !want.empty()) << step;
    if (!want.empty()) {
      ASSERT_EQ(h.get(n), want.front()) << step;
    }
    ASSERT_EQ(h.namesAreTokens(), !storedNonToken) << step;
    // Every record, read by a scan and (while the header keeps their places) from the places.
    std::vector<std::pair<std::string, std::string>> scanned;
    for (Header::Field f : h) scanned.emplace_back(f.name, f.value);
    ASSERT_EQ(scanned, model) << step;
    ASSERT_EQ(h.size(), model.size()) << step;
    // The places are kept until the records outnumber them, and again after a clear.
    mostSinceClear = std::max(mostSinceClear, model.size());
    Header::Field placed[Header::kPlacedRecords];
    auto count = h.placedFields(placed);
    ASSERT_EQ(count.has_value(), mostSinceClear <= Header::kPlacedRecords) << step;
    if (count) {
      ++placedSteps;
      std::vector<std::pair<std::string, std::string>> fromPlaces;
      for (std::size_t i = 0; i < *count; ++i)
        fromPlaces.emplace_back(placed[i].name, placed[i].value);
      ASSERT_EQ(fromPlaces, model) << step;
    }
    if (model.size() > 40) {
      h.clear();
      model.clear();
      storedNonToken = false;
      mostSinceClear = 0;
    }
  }
  // Both ways of keeping records were walked through.
  EXPECT_GT(placedSteps, 1000);
  EXPECT_LT(placedSteps, 19000);
}

// A block sets its fields as set does them one by one, whatever the header held before: none
// of its names, some of them, many records, or records written in place.
TEST(FieldBlock, SetsAsSetDoesOneByOne) {
  const std::vector<std::pair<std::string, std::string>> given = {{"Cache-Control", "no-cache"},
                                                                  {"pragma", "a"},
                                                                  {"X-Y", "b\nc"},
                                                                  {"pragma", "d"},
                                                                  {"A:b", "e"},
                                                                  {"Bad Name", "f"}};
  const FieldBlock block{{"Cache-Control", "no-cache"},
                         {"pragma", "a"},
                         {"X-Y", "b\nc"},
                         {"pragma", "d"},
                         {"A:b", "e"},
                         {"Bad Name", "f"}};
  const FieldBlock tokens{{"Cache-Control", "no-cache"}, {"Pragma", "a"}};
  const std::vector<std::string> before = {"Pragma",       "Accept",        "A b",
                                           "Content-Type", "cache-control", "Bad Name"};
  unsigned seed = 3;
  auto next = [&seed](std::size_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % n;
  };
  int fastPaths = 0;
  for (int round = 0; round < 2000; ++round) {
    Header viaBlock;
    const std::size_t count = next(20);
    for (std::size_t i = 0; i < count; ++i) viaBlock.add(before[next(before.size())], "old");
    if (round % 5 == 0) viaBlock.records();  // written in place: the header knows no names
    fastPaths += count == 0;
    Header oneByOne = viaBlock;
    const bool allTokens = round % 2 == 0;
    viaBlock.set(allTokens ? tokens : block);
    for (std::size_t i = 0; i < (allTokens ? 2u : given.size()); ++i)
      oneByOne.set(given[i].first == "pragma" && allTokens ? "Pragma" : given[i].first,
                   given[i].second);
    // Read through const: the non-const records() would give up the places looked at here.
    auto same = [&](const Header& a, const Header& b) {
      ASSERT_EQ(a.records(), b.records()) << round;
      ASSERT_EQ(a.namesAreTokens(), b.namesAreTokens()) << round;
      for (std::string_view name : {"Pragma", "Cache-Control", "X-Y", "A b", "Accept"})
        ASSERT_EQ(a.values(name), b.values(name)) << round << " " << name;
      Header::Field fa[Header::kPlacedRecords], fb[Header::kPlacedRecords];
      auto na = a.placedFields(fa), nb = b.placedFields(fb);
      ASSERT_EQ(na, nb) << round;
      for (std::size_t i = 0; na && i < *na; ++i) {
        ASSERT_EQ(fa[i].name, fb[i].name) << round;
        ASSERT_EQ(fa[i].value, fb[i].value) << round;
      }
    };
    same(viaBlock, oneByOne);
    viaBlock.set("Accept", "new");
    oneByOne.set("Accept", "new");
    viaBlock.del("Pragma");
    oneByOne.del("Pragma");
    same(viaBlock, oneByOne);
  }
  EXPECT_GT(fastPaths, 50);  // headers that held nothing: the block was copied whole
}

// Names of one length that differ in a single byte, wherever it is, are different fields
// (names of 8 to 16 bytes are compared a word at a time).
TEST(Header, NamesOfOneLengthDifferingInOneByte) {
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::string a(n, 'A'), b(n, 'A');
      b[at] = 'B';
      Header h;
      h.set(a, "1");
      EXPECT_FALSE(h.has(b)) << n << " " << at;
      h.set(b, "2");
      EXPECT_EQ(h.get(a), "1") << n << " " << at;
      EXPECT_EQ(h.get(b), "2") << n << " " << at;
      h.del(a);
      EXPECT_FALSE(h.has(a)) << n << " " << at;
      EXPECT_EQ(h.get(b), "2") << n << " " << at;
    }
  }
}

// A header's storage handed to another header carries its room but none of its records,
// places or names.
TEST(Header, ReusedStorageStartsEmpty) {
  Header first;
  first.reserve(512);
  first.set("Content-Type", "a");
  first.add("Bad Name", "b");
  first.records();  // written in place: the names are no longer known
  std::string storage = first.releaseStorage();
  EXPECT_TRUE(first.empty());
  EXPECT_GE(storage.capacity(), 512u);
  Header second;
  second.reuse(std::move(storage));
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(second.namesAreTokens());
  Header::Field placed[Header::kPlacedRecords];
  EXPECT_EQ(second.placedFields(placed), std::size_t{0});
  EXPECT_FALSE(second.has("Content-Type"));
  second.set("Content-Length", "1");
  EXPECT_EQ(std::as_const(second).records(), "Content-Length:1\n");
  EXPECT_EQ(second.placedFields(placed), std::size_t{1});
}

// The room is exactly what was asked for, also when the string must grow for it (where the
// standard library of g++ 12 reports the grown capacity instead).
TEST(AppendRoom, GrowsByExactlyTheBytesAsked) {
  for (std::size_t capacity : {15u, 64u, 4096u}) {
    for (std::size_t start : {0u, 10u, 3000u}) {
      for (std::size_t n : {0u, 1u, 100u, 1200u, 5000u}) {
        std::string s;
        s.reserve(capacity);
        s.assign(start, 'a');
        char* room = appendRoom(s, n);
        ASSERT_EQ(s.size(), start + n) << capacity << " " << start << " " << n;
        ASSERT_EQ(room, s.data() + start);
        std::fill(room, room + n, 'b');
        EXPECT_EQ(s, std::string(start, 'a') + std::string(n, 'b'));
      }
    }
  }
}

// Short texts are copied by overlapping word moves: every length, at every offset.
TEST(CopyBytes, CopiesEveryLengthExactly) {
  std::string source;
  for (int i = 0; i < 100; ++i) source.push_back(static_cast<char>('!' + i % 90));
  for (std::size_t n = 0; n <= 70; ++n) {
    for (std::size_t offset : {0u, 1u, 7u, 13u}) {
      std::string room(n + 20, '#');
      std::string_view from = std::string_view(source).substr(offset, n);
      char* end = copyBytes(room.data() + 3, from);
      ASSERT_EQ(end, room.data() + 3 + n) << n;
      EXPECT_EQ(room, std::string(3, '#') + std::string(from) + std::string(17, '#')) << n;
    }
  }
}

// A stored value never holds a line break: whatever its length and wherever the break is
// (words of eight bytes are checked at once), and other control bytes stay as they are.
TEST(Header, EveryLineBreakInAValueBecomesASpace) {
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (char c : {'\r', '\n', '\t', '\x0c', '\x0e', '\x00', '\x7f', '\x8d'}) {
        std::string value(n, 'v');
        value[at] = c;
        std::string want = value;
        if (c == '\r' || c == '\n') want[at] = ' ';
        Header h;
        h.set("X", value);
        ASSERT_EQ(h.get("X"), want) << n << " " << at << " " << int(c);
        ASSERT_EQ(h.records(), "X:" + want + "\n") << n << " " << at << " " << int(c);
      }
    }
  }
}

TEST(StatusText, TableAndExceptions) {
  EXPECT_EQ(statusText(413), "Request Entity Too Large");
  EXPECT_EQ(statusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(statusText(418), "I'm a teapot");
  EXPECT_EQ(statusText(422), "Unprocessable Entity");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(299), "");
  int known = 0;
  for (int c = 100; c < 600; ++c) known += !statusText(c).empty();
  EXPECT_EQ(known, 62);
}

TEST(HttpDate, FixedForm) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(currentHttpDate().size(), 29u);
}

// A thread keeps the last date it formatted: times that alternate, repeat or come back after
// another still read as their own.
TEST(HttpDate, RepeatedAndAlternatingTimes) {
  const std::pair<std::time_t, const char*> sequence[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {784111778, "Sun, 06 Nov 1994 08:49:38 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {-1, "Wed, 31 Dec 1969 23:59:59 GMT"}};
  for (const auto& [t, want] : sequence) {
    char out[kHttpDateSize];
    formatHttpDate(t, out);
    EXPECT_EQ(std::string_view(out, sizeof out), want) << t;
    EXPECT_EQ(formatHttpDate(t), want) << t;
  }
  // The current date stays the current second, whatever was formatted in between. The
  // seconds around it come from the same clock: time() reads a coarser one, which can still
  // show the last second for a few milliseconds after the system clock has moved on.
  auto second = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  std::time_t before = second();
  std::string_view now = currentHttpDate();
  std::time_t after = second();
  EXPECT_TRUE(now == formatHttpDate(before) || now == formatHttpDate(after)) << now;
}

// The date is worked out without the C library; it must agree with gmtime_r, around leap
// days and century years, before 1970, and over a spread of times up to year 9999.
TEST(HttpDate, AgreesWithTheCLibrary) {
  auto viaLibrary = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char day[8], month[8], want[64];
    std::strftime(day, sizeof day, "%a", &tm);
    std::strftime(month, sizeof month, "%b", &tm);
    std::snprintf(want, sizeof want, "%s, %02d %s %04d %02d:%02d:%02d GMT", day, tm.tm_mday, month,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(want);
  };
  std::vector<std::time_t> times = {0,          -1,          86399,        86400,
                                    951782400,  951868799,   951868800,    4107542399,
                                    4107542400, -2203891200, -62135596800, 253402300799,
                                    1700000000, 68169600,    -86401};
  for (std::time_t t = -62135596800; t < 253402300799; t += 7777777 + t % 3) times.push_back(t);
  for (std::time_t t : times) EXPECT_EQ(formatHttpDate(t), viaLibrary(t)) << t;
}

// A header moved from is empty and usable: no record place of the old records stays behind.
TEST(Header, AHeaderMovedFromIsEmptyAndUsable) {
  Header a;
  a.set("X-A", "1");
  a.set("X-B", "2");
  Header b = std::move(a);
  EXPECT_EQ(b.get("X-B"), "2");
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.get("X-A"), "");
  a.set("X-A", "3");
  EXPECT_EQ(a.get("X-A"), "3");
  EXPECT_EQ(a.size(), 1u);
  Header c;
  c.set("Y", "1");
  c = std::move(b);
  EXPECT_EQ(c.get("X-A"), "1");
  EXPECT_EQ(c.get("Y"), "");
  EXPECT_EQ(b.size(), 0u);
  EXPECT_FALSE(b.has("X-B"));
}

// A literal's key, made when the program is compiled, is the key of its text made at run
// time: the short road orders a reply's fields by both.
TEST(FieldName, ALiteralsKeyIsItsTextsKey) {
  struct Case {
    FieldName literal;
    std::string_view text;
  };
  const Case names[] = {{"", ""},
                        {"A", "A"},
                        {"Content-", "Content-"},
                        {"Content-Type", "Content-Type"},
                        {"X-Content-Type-Options", "X-Content-Type-Options"},
                        {"\xff\x01z", "\xff\x01z"}};
  for (const auto& [literal, text] : names) {
    EXPECT_EQ(literal.key(), fieldNameKey(text)) << text;
    EXPECT_EQ(literal.key(), FieldName(text).key()) << text;
  }
  EXPECT_LT(FieldName("Accept-Ranges").key(), FieldName("Cache-Control").key());
}

}  // namespace
}  // namespace ombrix::httpserver
