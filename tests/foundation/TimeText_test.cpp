// Duration and local-time texts.
#include "foundation/TimeText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

TEST(TimeText, DurationTexts) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // At most two units are printed, and a year here is 52 weeks (31449600 s). 3629 s rounds to 1h
  // 0m and 3630 s to 1h 1m; 86399 s rounds up to 24h 0m rather than 1d; from four such years
  // (125798400 s) on, the text is empty.
  const Case cases[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m 0s"},
      {3599, "59m 59s"},
      {5400, "1h 30m"},
      {3600 + 29, "1h 0m"},
      {3600 + 30, "1h 1m"},  // minutes rounded from hours on
      {86399, "24h 0m"},
      {90000, "1d 1h"},
      {604799, "7d 0h"},
      {604800, "1w 0d"},
      {604800 + 43200, "1w 1d"},
      {31449599, "52w 0d"},
      {31449600, "1y 0w"},
      {125798399, "4y 0w"},
      {125798400, ""},
  };
  for (const Case& c : cases) {
    char buf[32];
    format_duration(buf, sizeof buf, c.seconds);
    EXPECT_STREQ(buf, c.text) << c.seconds;
  }
  char small[4];
  // A four-byte buffer holds three characters and the terminator, so "1h 30m" is cut to "1h ".
  format_duration(small, sizeof small, 5400);
  EXPECT_STREQ(small, "1h ");  // cut to the buffer, always terminated
}

TEST(TimeText, LocalTime) {
  // With TZ set to UTC the local time matches UTC, giving month/day/two-digit year and a 24-hour
  // clock on any host.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(format_local_time(0), "01/01/70 00:00:00");
  EXPECT_EQ(format_local_time(1700000000), "11/14/23 22:13:20");
}
