// Time texts: the local date and time of a wall-clock second, and the short
// duration texts ("59s", "1h 30m", "2w 3d") whose formats may be translated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

// "%m/%d/%y %H:%M:%S" of the local time.
qstring format_local_time(int64_t seconds);

// Writes the duration text into the buffer (always NUL-terminated when size >
// 0): "%ds" below a minute, "%dm %ds" below an hour, "%dh %dm" below a day,
// "%dd %dh" below a week, "%dw %dd" below 52 weeks, "%dy %dw" (years of 52
// weeks) up to 125,798,399 s; the smaller unit is rounded to the nearest, from
// hours on. Longer durations give the empty text. The formats are translated
// (LocalizeString); a translation is used only when it holds the same
// conversions as the English format, so it can never make the formatter read
// arguments that are not there.
void format_duration(char* buffer, size_t size, int64_t seconds);
