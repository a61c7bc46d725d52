// Log calls, the main log's entry points and assertion reports.
#include "foundation/qvlog.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include "foundation/LogArchives.h"
#include "foundation/LogClass.h"
#include "foundation/LogWriter.h"
#include "foundation/strfmt.h"

namespace {

// Counts every assert_failed and assert_fatal call, even those that log nothing; atomic because
// assertions can fire on any thread while assert_failed_count reads it.
std::atomic<uint64_t> g_assert_count{0};
constexpr uint32_t kPackedVersion = 0x2030007;

// The main log lives for the whole process, so that threads that still log
// while the program exits never meet a destroyed object.
LogClass& main_log() {
  static LogClass* log = new LogClass;
  return *log;
}
// Calling main_log from a namespace-scope initialiser builds the log while the program loads, not
// at the first log call.
LogClass& g_main_log_at_load = main_log();

// The main log writes to a file of its own (not standard error).
bool writes_file() {
  LogClass& log = main_log();
  // log_start opens the log under the name "_", which writes to standard error, so that name and
  // an empty name both count as no file here.
  return log.has_file() && !log.name().empty() && log.name() != "_";
}

// Only decides whether the line also reaches the main log: emit records it in the memory log
// either way, so with no debug options a line goes to the memory log alone.
bool passes_debug(uint32_t mask) {
  const DebugOptions* o = DebugOptions::get();
  return o && ((mask & o->log_mask()) != 0 || DebugLogging.load(std::memory_order_relaxed));
}
bool passes_info(uint32_t mask) {
  const DebugOptions* o = DebugOptions::get();
  // Bit 31 is OR-ed in, so any mask passes once the log mask has the default bit; mask 0 with log
  // mask 0x80000000 gives true.
  return o && ((mask | kLogDefaultBit) & o->log_mask()) != 0;
}

void emit(bool to_main_log, const char* fmt, FmtArgs args) {
  // Most lines fit here: formatted on the stack, a line costs no growing
  // heap buffer of its own (the log still keeps its copy).
  char line[1024];
  StrFmtSink sink = StrFmtSink::fixed(line, sizeof line);
  format_engine(&sink, fmt, args);
  // position == limit means the text may have been cut at 1023 bytes, so the line is formatted
  // again on the heap, up to 1 MiB; only position < limit proves it fit.
  if (sink.position < sink.limit) {
    *sink.buffer = 0;
    mem_log_line(line);
    // The length is already known from the sink, so the log need not measure the text.
    if (to_main_log) main_log().append(line, static_cast<int64_t>(sink.position));
    return;
  }
  char* text = vformat_alloc(fmt, args);
  mem_log_line(text);
  if (to_main_log) main_log().append(text, -1);
  free(text);
}

}  // namespace

uint64_t assert_failed_count() { return g_assert_count.load(); }

void log_debug_v(uint32_t mask, const char* fmt, FmtArgs args) { emit(passes_debug(mask), fmt, args); }

void log_info_v(uint32_t mask, const char* fmt, FmtArgs args) { emit(passes_info(mask), fmt, args); }

// Skips both the mask test and the memory log and always formats on the heap.
void log_error_v(const char* fmt, FmtArgs args) {
  char* text = vformat_alloc(fmt, args);
  main_log().append(text, -1);
  free(text);
}

void log_write_v(const char* fmt, FmtArgs args) { log_error_v(fmt, args); }

void log_status_v(const char* tag, const char* fmt, FmtArgs args) {
  char* text = vformat_alloc(fmt, args);
  // Formatting first and passing the result through "%s" keeps any "%" in the formatted text from
  // being read as a placeholder.
  log_error("%s: %s", tag, text);
  free(text);
}

void log_start() {
  main_log().init("");
  main_log().open("", "_", false);
}

bool log_open(const char* directory, const char* name) {
  // The header is set up only by the first open; a later log_open with another directory keeps it.
  if (main_log().header_empty()) main_log().init(directory);
  return main_log().open(directory, name, false);
}

void log_process_leftovers() { main_log().process_leftovers(); }
qstring log_get_file_name() { return main_log().name(); }
qstring log_get_directory() { return writes_file() ? main_log().directory() : qstring(); }
void log_rotate_now() {
  // Rotation, archives and the directory only apply to a log with a real file; the standard-error
  // log has none.
  if (writes_file()) main_log().rotate(false);
}
std::vector<qstring> log_list_archives() { return writes_file() ? main_log().list_archives() : std::vector<qstring>(); }
uint32_t log_get_ring_count() { return main_log().ring_count(); }
void log_dump_ring(bool (*callback)(void*, const char*), void* context) { main_log().dump_ring(callback, context); }
void log_read_new_lines(bool (*callback)(void*, const char*), void* context) {
  main_log().read_new_lines(callback, context);
}
void log_read_lines_after(uint64_t* position, bool (*callback)(void*, const char*), void* context) {
  main_log().read_lines_after(position, callback, context);
}
void log_buffer_lines() {
  LogClass::set_buffering(true);
  log_writer::flush_on_fatal_signals();
}
void log_flush() { log_writer::flush_all(); }
void log_wait_archivers() { LogClass::wait_for_archivers(); }
void log_close() { main_log().close(); }

void assert_failed(const char* file, int line) {
  g_assert_count++;
  // Counted always, but logged only when the main log has a file.
  if (main_log().has_file()) log_error("assert failed %S:%d", file, line);
}

void assert_fatal(const char* file, int line) {
  g_assert_count++;
  if (main_log().has_file()) log_error("assert failed %S:%d", file, line);
  char text[1200];
  // Written straight to standard error with the packed version, then every buffered log is flushed
  // before the process stops.
  format_buf(text, sizeof text, "\nassert failed %s:%d (%d)\n", file, line, kPackedVersion);
  fputs(text, stderr);
  log_writer::flush_all();
  raise(SIGINT);
  // Ends the process even when SIGINT is handled and raise returns.
  abort();
}
