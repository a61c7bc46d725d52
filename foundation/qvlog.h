// Log calls of the whole core. A call carries a category bit mask, a format
// of the formatter and its arguments.
#pragma once

#include <cstdint>

#include "foundation/strfmt.h"

void log_debug_v(uint32_t mask, const char* fmt, FmtArgs args);
void log_info_v(uint32_t mask, const char* fmt, FmtArgs args);
void log_error_v(const char* fmt, FmtArgs args);

// Written when (mask AND log mask) != 0 or debug logging is on.
template <typename... A>
void log_debug(uint32_t mask, const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  log_debug_v(mask, fmt, a.view());
}
// Written under the default log mask (bit 31 is OR-ed in).
template <typename... A>
void log_info(uint32_t mask, const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  log_info_v(mask, fmt, a.view());
}
// Always written to the main log.
template <typename... A>
void log_error(const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  log_error_v(fmt, a.view());
}

// Number of assertion reports so far in this process (for tests and reports).
uint64_t assert_failed_count();
