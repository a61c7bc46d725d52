// Log calls of the whole core. A call carries a category bit mask, a format
// of the formatter and its arguments; the mask is tested against the log mask
// before anything is formatted, so a call whose category is off costs a few
// loads and a compare.
#pragma once

#include <cstdint>

#include "foundation/DebugOptions.h"
#include "foundation/MemLog.h"
#include "foundation/strfmt.h"

// Bit 31 of a log mask: lines written under the default log mask.
constexpr uint32_t kLogDefaultBit = 0x80000000u;

// A secret passed to a log call (password, password hash, proxy password,
// folder key, private key): always printed as "***". Use it with "%s".
struct LogSecret {
  const void* value = nullptr;
  template <typename T>
  explicit LogSecret(const T& v) : value(&v) {}
};
inline FmtArg qv_fmt_arg(const LogSecret&) { return qv_fmt_arg("***"); }

// Whether a log_debug / log_info line of this mask is wanted: for the log
// file when the debug options exist, else for the memory ring.
inline bool log_debug_wanted(uint32_t mask) {
  const DebugOptions* o = DebugOptions::get();
  if (!o) return mem_log_active();
  return (mask & o->log_mask()) != 0 || DebugLogging.load(std::memory_order_relaxed);
}
inline bool log_info_wanted(uint32_t mask) {
  const DebugOptions* o = DebugOptions::get();
  if (!o) return mem_log_active();
  return ((mask | kLogDefaultBit) & o->log_mask()) != 0;
}

void log_debug_v(uint32_t mask, const char* fmt, FmtArgs args);
void log_info_v(uint32_t mask, const char* fmt, FmtArgs args);
void log_error_v(const char* fmt, FmtArgs args);
// Formats and appends to the main log whatever the masks say.
void log_write_v(const char* fmt, FmtArgs args);

// Written when (mask AND log mask) != 0 or debug logging is on.
template <typename... A>
inline void log_debug(uint32_t mask, const char* fmt, const A&... args) {
  if (!log_debug_wanted(mask)) return;
  auto a = fmt_args(args...);
  log_debug_v(mask, fmt, a.view());
}
// Written under the default log mask (bit 31 is OR-ed in).
template <typename... A>
inline void log_info(uint32_t mask, const char* fmt, const A&... args) {
  if (!log_info_wanted(mask)) return;
  auto a = fmt_args(args...);
  log_info_v(mask, fmt, a.view());
}
// Always written to the main log (file and its 512-line ring).
template <typename... A>
void log_error(const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  log_error_v(fmt, a.view());
}
template <typename... A>
void log_write(const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  log_write_v(fmt, a.view());
}
// "%s: %s" of the tag and the formatted text, through log_error.
void log_status_v(const char* tag, const char* fmt, FmtArgs args);
template <typename... A>
void log_status(const char* tag, const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  log_status_v(tag, fmt, a.view());
}

// The main log. log_start: header entries and standard error; log_open: the
// log file `name` in `directory` (false when it cannot replace an open one).
void log_start();
bool log_open(const char* directory, const char* name);
// Finishes archives whose compression an earlier exit cut short.
void log_process_leftovers();
qstring log_get_file_name();
uint32_t log_get_ring_count();
void log_dump_ring(bool (*callback)(void*, const char*), void* context);
void log_read_new_lines(bool (*callback)(void*, const char*), void* context);
// The same for a reader with its own position (see LogClass::read_lines_after).
void log_read_lines_after(uint64_t* position, bool (*callback)(void*, const char*), void* context);
// From now on log files (the main log, folder journals) opened buffer their
// lines for the log writer thread instead of writing each one through; what
// they hold is written at the latest 50 ms later, on rotation and close, at
// exit, on a fatal assertion and on a fatal signal (the daemon's choice).
void log_buffer_lines();
// Writes what every buffered log holds.
void log_flush();
// Waits until every log archiver thread has finished (tests, shutdown).
void log_wait_archivers();
// Closes the main log's file (tests and the end of the process).
void log_close();

// Number of assertion reports so far in this process (for tests and reports).
uint64_t assert_failed_count();
