#include "http_date.hpp"

#include <chrono>

namespace ombrix::httpserver {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void formatHttpDate(std::time_t t, char* out) {
  std::tm tm{};
  gmtime_r(&t, &tm);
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

std::string formatHttpDate(std::time_t t) {
  std::string s(29, ' ');
  formatHttpDate(t, s.data());
  return s;
}

const std::string& currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached(29, ' ');
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSecond) {
    cachedSecond = now;
    formatHttpDate(now, cached.data());
  }
  return cached;
}

}  // namespace ombrix::httpserver
