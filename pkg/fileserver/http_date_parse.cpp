/*
 * Turns the text of an HTTP date into seconds since 1970 by trying one strict grammar after
 * another. Each form is a chain of Cursor steps joined by &&, so the first step that fails stops
 * the rest, and done() rejects trailing text. The steps fill a Fields value; toSeconds() checks
 * its ranges and converts it only after the whole chain has succeeded. The weekday has to be a
 * known name but is not compared with the date.
 */
#include "pkg/fileserver/http_date_parse.hpp"

#include <array>

namespace ombrix::fileserver {
namespace {

constexpr std::array<std::string_view, 7> kShortWeekdays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongWeekdays{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Two-digit years from this value on are in the 1900s, the ones below in the 2000s.
constexpr int kTwoDigitYearPivot = 69;
constexpr int kMinZoneLetters = 3;
constexpr int kMaxZoneLetters = 5;
constexpr std::int64_t kSecondsPerDay = 86400;

struct Fields {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

char lowerAscii(char c) {
  // Works on ASCII letters only and so does not depend on the locale.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Reads the value front to back; every step fails by returning false.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : rest_(s) {}

  bool done() const { return rest_.empty(); }

  // Letter case counts here, unlike in name(), so "gmt" does not match "GMT".
  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  // One or more spaces.
  bool spaces() {
    if (rest_.empty() || rest_.front() != ' ') return false;
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    return true;
  }

  // Exactly `width` digits, or (with minWidth < width) between minWidth and width.
  bool number(int minWidth, int width, int& out) {
    int n = 0;
    out = 0;
    while (n < width && n < static_cast<int>(rest_.size()) && isDigit(rest_[n])) {
      out = out * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < minWidth) return false;
    rest_.remove_prefix(n);
    return true;
  }

  // One of the names, in any letter case; its index in the list.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      // This is a prefix match. "Sunday" matches the short name "Sun" and leaves "day", which the
      // literal after the weekday then refuses.
      if (rest_.size() >= names[i].size() &&
          equalsIgnoringCase(rest_.substr(0, names[i].size()), names[i])) {
        rest_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // "." or "," and digits right after the seconds.
  void optionalFraction() {
    // The size test comes first because rest_[1] is read. A dot without a digit behind it is left
    // in place, and the following spaces() step fails on it.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !isDigit(rest_[1])) return;
    rest_.remove_prefix(1);
    while (!rest_.empty() && isDigit(rest_.front())) rest_.remove_prefix(1);
  }

  // A zone abbreviation: three to five upper-case letters. Zones are read as UTC.
  bool zone() {
    int n = 0;
    while (n < static_cast<int>(rest_.size()) && rest_[n] >= 'A' && rest_[n] <= 'Z') ++n;
    // The loop above takes the whole run of capitals, so six letters fail here instead of being
    // cut to five.
    if (n < kMinZoneLetters || n > kMaxZoneLetters) return false;
    rest_.remove_prefix(n);
    return true;
  }

  bool clock(Fields& f) {
    // The hour may have one digit, while minute and second need two. The comma expression makes
    // the optional fraction count as success whether or not one was there.
    return number(1, 2, f.hour) && literal(":") && number(2, 2, f.minute) && literal(":") &&
           number(2, 2, f.second) && (optionalFraction(), true);
  }

  bool month(Fields& f) {
    int index = 0;
    if (!name(kMonths, index)) return false;
    f.month = index + 1;
    return true;
  }

 private:
  std::string_view rest_;
};

bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table with month - 1. A default Fields has month 0,
// so callers must have parsed a month first.
int daysInMonth(int year, int month) {
  constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

bool valid(const Fields& f) {
  // Second 60 is refused, so a leap second does not parse.
  return f.day >= 1 && f.day <= daysInMonth(f.year, f.month) && f.hour < 24 && f.minute < 60 &&
         f.second < 60;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 shifts day 0 to 1970-01-01. For 1994-11-06, era
  // is 4, yoe 394, doy 250 and doe 144155, which gives 584388 + 144155 - 719468 = 9075.
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> toSeconds(const Fields& f) {
  if (!valid(f)) return std::nullopt;
  // Continuing with day 9075 at 08:49:37: 9075 * 86400 + 31777 = 784111777. Dates before 1970 come
  // out negative.
  return daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 +
         f.second;
}

std::optional<std::int64_t> parseImfFixdate(std::string_view text) {
  Cursor c(text);
  Fields f;
  int weekday = 0;
  bool ok = c.name(kShortWeekdays, weekday) && c.literal(",") && c.spaces() &&
            c.number(2, 2, f.day) && c.spaces() && c.month(f) && c.spaces() &&
            c.number(4, 4, f.year) && c.spaces() && c.clock(f) && c.spaces() && c.literal("GMT") &&
            c.done();
  return ok ? toSeconds(f) : std::nullopt;
}

std::optional<std::int64_t> parseRfc850(std::string_view text) {
  Cursor c(text);
  Fields f;
  int weekday = 0;
  int shortYear = 0;
  bool ok = c.name(kLongWeekdays, weekday) && c.literal(",") && c.spaces() &&
            c.number(2, 2, f.day) && c.literal("-") && c.month(f) && c.literal("-") &&
            c.number(2, 2, shortYear) && c.spaces() && c.clock(f) && c.spaces() && c.zone() &&
            c.done();
  // 94 becomes 1994 and 68 becomes 2068. After a failed parse the year is computed too, but not
  // used.
  f.year = shortYear + (shortYear >= kTwoDigitYearPivot ? 1900 : 2000);
  return ok ? toSeconds(f) : std::nullopt;
}

std::optional<std::int64_t> parseAsctime(std::string_view text) {
  Cursor c(text);
  Fields f;
  int weekday = 0;
  // The day is padded with a space; the spaces before it absorb the padding.
  bool ok = c.name(kShortWeekdays, weekday) && c.spaces() && c.month(f) && c.spaces() &&
            c.number(1, 2, f.day) && c.spaces() && c.clock(f) && c.spaces() &&
            c.number(4, 4, f.year) && c.done();
  return ok ? toSeconds(f) : std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // The test is for presence, not for a nonzero value, so the epoch itself is returned as 0. A
  // text fits at most one form: a short weekday with a comma, a long weekday, or a short weekday
  // followed by a space.
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

}  // namespace ombrix::fileserver
