// The memory ring: a fixed byte buffer, set up by the process entry before
// anything else runs, that keeps the most recent log text for crash reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/fmtargs.h"

// Lays the ring out in a caller-owned buffer: the marker text
// "SYNC_MEM_LOG_START 2.3.7.451", the start time, the time of the last line,
// the write position and then NUL-terminated lines one after another.
void mem_log_init(void* buffer, size_t size);
// Stops using the buffer (its owner is about to release it).
void mem_log_detach();
// True while a ring buffer is set up.
bool mem_log_active();
// Appends one text (length -1: up to the NUL). Texts shorter than 3 bytes and
// texts that do not fit the ring are ignored; a text that does not fit before
// the end of the ring is written at its start.
void mem_log_append(const char* text, int64_t length);
// Appends "%d %s" of the seconds clock and an already formatted text.
void mem_log_line(const char* text);
// Appends "%d %s" of the seconds clock and the formatted text.
void mem_log_v(const char* fmt, FmtArgs args);
template <typename... A>
void mem_log(const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  mem_log_v(fmt, a.view());
}
