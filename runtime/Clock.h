#pragma once
// The one source of date and time for the run: the scan, the message times and the Python calls
// read it here, so tests can drive a whole day in microseconds. Nothing else calls the system clock.
#include <cstdint>

struct TLocalTime {
  int y = 1970, m = 1, d = 1;  // local date
  int h = 0, mi = 0, s = 0;    // local time of day
};

class TClock {
 public:
  virtual ~TClock() = default;
  // Local date and time of day.
  virtual TLocalTime Local() const = 0;
  // True Unix time: seconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t UnixNow() const = 0;
};

// The system clock (local time zone of the process).
TClock& SystemClock();

// Seconds from 1970-01-01 00:00:00 to the given date and time, counted as if it were UTC.
std::int64_t SecondsAsIfUtc(const TLocalTime& t);
