#include "http_date.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace ombrix::httpserver {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - (a % b != 0 && (a % b < 0) != (b < 0));
}

// The UTC calendar fields of a time, by plain arithmetic on the proleptic Gregorian calendar
// (days to civil date as in Howard Hinnant's public-domain date algorithms): no time zone
// database and no lock, unlike gmtime_r, which goes through the C library's time zone state.
// A year beyond what struct tm holds leaves every field zero, as gmtime_r's failure does.
std::tm utcFields(std::time_t t) {
  std::tm tm{};
  constexpr int64_t kFar = int64_t{1} << 62;  // far past any year struct tm holds
  if (t > kFar || t < -kFar) return tm;
  const int64_t days = floorDiv(t, 86400);
  const int64_t secs = t - days * 86400;
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // March is 0
  const int64_t month = mp < 10 ? mp + 2 : mp - 10;                           // January is 0
  const int64_t year = yoe + era * 400 + (month <= 1 ? 1 : 0);
  if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) return tm;
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month);
  tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int64_t fromSunday = days + 4;  // 1970-01-01 was a Thursday
  tm.tm_wday = static_cast<int>(fromSunday - floorDiv(fromSunday, 7) * 7);
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  return tm;
}

// Out of line: the callers mostly copy a text they made before, and that path then saves
// none of the registers the arithmetic takes.
[[gnu::noinline]] void formatFields(std::time_t t, char* out) {
  const std::tm tm = utcFields(t);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  const char* day = kDays[tm.tm_wday];
  const char* mon = kMonths[tm.tm_mon];
  out[0] = day[0], out[1] = day[1], out[2] = day[2], out[3] = ',', out[4] = ' ';
  put2(out + 5, tm.tm_mday);
  out[7] = ' ';
  out[8] = mon[0], out[9] = mon[1], out[10] = mon[2], out[11] = ' ';
  int year = tm.tm_year + 1900;
  if (year < 0) year = 0;
  year %= 10000;
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, tm.tm_hour);
  out[19] = ':';
  put2(out + 20, tm.tm_min);
  out[22] = ':';
  put2(out + 23, tm.tm_sec);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

}  // namespace

void formatHttpDate(std::time_t t, char* out) {
  // A thread formats the same few times again and again (the current second, the
  // modification time of a file asked for often): the last one it made is kept.
  thread_local std::time_t lastTime = 0;
  thread_local char lastText[kHttpDateSize + 1] = "Thu, 01 Jan 1970 00:00:00 GMT";
  if (t != lastTime) {
    formatFields(t, lastText);
    lastTime = t;
  }
  std::memcpy(out, lastText, kHttpDateSize);
}

std::string formatHttpDate(std::time_t t) {
  std::string s(kHttpDateSize, ' ');
  formatHttpDate(t, s.data());
  return s;
}

std::span<const char, kDateLineSize> currentDateLine() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char line[kDateLineSize + 1] = "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
  // The system clock's seconds as they are, without the nanoseconds std::chrono would make
  // of them and divide again.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cachedSecond) {
    cachedSecond = now.tv_sec;
    formatFields(now.tv_sec, line + 6);
  }
  return std::span<const char, kDateLineSize>(line, kDateLineSize);
}

std::string_view currentHttpDate() {
  return {currentDateLine().data() + 6, kHttpDateSize};
}

}  // namespace ombrix::httpserver
