// The date column of the log: two digits per field, the given separators.
#include <gtest/gtest.h>

#include "runtime/LogDate.h"

namespace {

// The year is cut to its last two digits and padded: 2107 gives 07 and 2000 gives 00. The
// separators change, but the field order and the space between date and time do not.
TEST(LogDate, TwoDigitFieldsWithTheGivenSeparators) {
  struct Case {
    TLocalTime t;
    char dateSep, timeSep;
    const char* text;
  } cases[] = {
      {{2024, 5, 1, 9, 5, 7}, '/', ':', "24/05/01 09:05:07"},
      {{2024, 5, 1, 9, 5, 7}, '-', ':', "24-05-01 09:05:07"},
      {{2024, 12, 31, 23, 59, 59}, '.', '.', "24.12.31 23.59.59"},
      {{2000, 1, 1, 0, 0, 0}, '/', ':', "00/01/01 00:00:00"},
      {{2107, 10, 9, 12, 30, 0}, '/', ':', "07/10/09 12:30:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(MonitorDate(c.t, c.dateSep, c.timeSep), c.text);
  // Left out, the separators default to a slash and a colon.
  EXPECT_EQ(MonitorDate({2024, 5, 1, 9, 5, 7}), "24/05/01 09:05:07");
}

}  // namespace
