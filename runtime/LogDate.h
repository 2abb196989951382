#pragma once
// The date and time of a log row as the monitor and the headless log show it.
#include <string>

#include "runtime/Clock.h"

// "yy/mm/dd hh:nn:ss": two-digit year, month, day, 24-hour hours, minutes, seconds, each with a
// leading zero; dateSep and timeSep stand in for "/" and ":" (the system's separators).
std::string MonitorDate(const TLocalTime& t, char dateSep = '/', char timeSep = ':');
