// The log writer: buffered log files are drained by one writer thread, so
// that a log line costs its caller a copy into memory rather than a system
// call. Logs attach themselves when they open a file with buffering on.
// The writer sleeps without a timer until a line waits; what waits is
// written at the latest after kDrainMs, at once when much is waiting, when
// the log rotates or closes, at exit, on a fatal assertion and, as far as it
// can be done without waiting on a lock held elsewhere, on a fatal signal. A process killed outright (SIGKILL) loses
// what waits, at most the last kDrainMs of lines.
//
// Memory stays bounded when the writer falls behind (a slow or stalled
// disk): a log whose buffer reaches 8 MiB writes it out on the logging
// thread itself, which then waits for the disk as it did before buffering.
#pragma once

#include <cstddef>

class LogClass;

namespace log_writer {

constexpr int kDrainMs = 50;
// Pending bytes at which the writer is woken at once.
constexpr size_t kWakeBytes = 256 * 1024;

// Takes the log into the writer's care (starting the writer on first use);
// false when no place is left, and the log then writes through.
bool attach(LogClass* log);
// The writer lets go of the log; it returns once no drain of it is running.
void detach(LogClass* log);
// Asks the writer to drain now.
void wake();
// Tells the writer that a log's buffer went from empty to holding lines:
// it drains within kDrainMs.
void note_pending();
// Every attached log writes what waits, on the calling thread.
void flush_all();
// From a fatal signal: every attached log writes what waits, unless another
// thread holds it past a short wait.
void flush_all_on_crash();
// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that
// flush the logs and then hand the signal to the handler that was there
// before (the default one, or a sanitizer's).
void flush_on_fatal_signals();

}  // namespace log_writer
