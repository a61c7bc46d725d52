// Local time and duration texts.
#include "foundation/TimeText.h"

#include <ctime>

#include "foundation/strfmt.h"
#include "platform/Localize.h"

namespace {

// Number of "%d" conversions in a format, or -1 when it holds any other
// conversion ("%%" is text).
int count_d_conversions(const char* f) {
  // For example, "%dm %ds" gives 2 and "%s" gives -1. A '%' at the very end meets the NUL, which
  // is not 'd', so the function returns -1 before the loop could step past the end.
  int n = 0;
  for (; *f; f++) {
    if (*f != '%') continue;
    f++;
    if (*f == '%') continue;
    if (*f != 'd') return -1;
    n++;
  }
  return n;
}

// The translation of an English duration format when it is safe to use.
const char* duration_format(const char* english) {
  const char* t = LocalizeString(english);
  // A translation with a different count, say a single "%d" for "%dh %dm", falls back to the
  // English format.
  if (!t || count_d_conversions(t) != count_d_conversions(english)) return english;
  return t;
}

}  // namespace

qstring format_local_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm_local;
  char buf[64];
  // The result is empty when the time cannot be converted or its text does not fit in 64 bytes.
  if (!localtime_r(&t, &tm_local) || strftime(buf, sizeof buf, "%m/%d/%y %H:%M:%S", &tm_local) == 0) return qstring();
  return qstring(buf);
}

void format_duration(char* buffer, size_t size, int64_t s) {
  if (!buffer || size == 0) return;
  // Negative durations also take this branch.
  if (s < 60) {
    format_buf(buffer, size, duration_format("%ds"), static_cast<int>(s));
    return;
  }
  const char* english;
  int64_t big, small;
  if (s < 3600) {
    english = "%dm %ds";
    big = s / 60;
    small = s % 60;
  } else if (s < 86400) {
    // Adding half of the smaller unit rounds it to the nearest: 5,399 s becomes 5,429, which gives
    // 1h 30m.
    int64_t t = s + 30;
    english = "%dh %dm";
    big = t / 3600;
    small = t % 3600 / 60;
  } else if (s < 604800) {
    int64_t t = s + 1800;
    english = "%dd %dh";
    big = t / 86400;
    small = t % 86400 / 3600;
  } else if (s < 31449600) {
    int64_t t = s + 43200;
    english = "%dw %dd";
    big = t / 604800;
    small = t % 604800 / 86400;
  } else if (s <= 125798399) {
    // The limit is one second below four 52-week years (4 × 31,449,600 s).
    int64_t t = s + 302400;
    english = "%dy %dw";
    big = t / 31449600;
    small = t % 31449600 / 604800;
  } else {
    buffer[0] = 0;
    return;
  }
  format_buf(buffer, size, duration_format(english), static_cast<int>(big), static_cast<int>(small));
}
