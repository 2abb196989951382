/*
 * Reads the system clock as local time or Unix time, and turns a calendar date and time into a
 * plain count of seconds.
 */
#include "runtime/Clock.h"

#include <ctime>

namespace {
class TSystemClock final : public TClock {
 public:
  TLocalTime Local() const override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
  std::int64_t UnixNow() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
};

// Days from 1970-01-01 to the civil date (proleptic Gregorian), valid for every int year.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last: 1970-01-01 becomes year 1969, day
  // 306, and the sum 719468 - 719468 gives 0.
  y -= m <= 2;
  // Subtracting 399 rounds negative years down, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

TClock& SystemClock() {
  static TSystemClock clock;
  return clock;
}

std::int64_t SecondsAsIfUtc(const TLocalTime& t) {
  return DaysFromCivil(t.y, static_cast<unsigned>(t.m), static_cast<unsigned>(t.d)) * 86400 +
         (static_cast<std::int64_t>(t.h) * 60 + t.mi) * 60 + t.s;
}
