// Log calls (interim: errors and assertion reports go to standard error until
// the log file and the memory ring land).
#include "foundation/qvlog.h"

#include <atomic>
#include <csignal>
#include <cstdio>

static std::atomic<uint64_t> g_assert_count{0};

uint64_t assert_failed_count() { return g_assert_count.load(); }

void log_debug_v(uint32_t, const char*, FmtArgs) {}
void log_info_v(uint32_t, const char*, FmtArgs) {}

void log_error_v(const char* fmt, FmtArgs args) {
  char* s = vformat_alloc(fmt, args);
  fprintf(stderr, "%s\n", s);
  free(s);
}

void assert_failed(const char* file, int line) {
  g_assert_count++;
  log_error("assert failed %S:%d", file, line);
}

void assert_fatal(const char* file, int line) {
  g_assert_count++;
  log_error("assert failed %S:%d", file, line);
  fprintf(stderr, "\nassert failed %s:%d (%d)\n", file, line, 0x2030007);
  raise(SIGINT);
  abort();
}
