#include "runtime/LogDate.h"

namespace {
void Two(std::string& out, int v) {
  // A year before 0 or a field out of range still gives two digits, never a sign or a third.
  v %= 100;
  if (v < 0) v = -v;
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}
}  // namespace

std::string MonitorDate(const TLocalTime& t, char dateSep, char timeSep) {
  std::string s;
  s.reserve(17);
  Two(s, t.y);
  s += dateSep;
  Two(s, t.m);
  s += dateSep;
  Two(s, t.d);
  s += ' ';
  Two(s, t.h);
  s += timeSep;
  Two(s, t.mi);
  s += timeSep;
  Two(s, t.s);
  return s;
}
