// What the core main thread does once the core is up: it serves the core
// message queue, turns a recorded SIGINT or SIGTERM into the shutdown request
// at the next once-a-second timer, saves the settings with the run-time and
// traffic counters, performs the shutdown sequence once and ends the process
// with the exit state a terminate request left.
#pragma once

#include <cstdint>

#include "foundation/templates.h"
#include "runtime/CoreMessageQueue.h"

// Serves the process's queue until a loop-quit message; returns its word.
uint64_t ServeCoreMessages();
// Handles one message on the core main thread.
void DispatchCoreMessage(const CoreMessage& message);

// The signal record: SIGINT and SIGTERM only record which signal arrived
// (the handler is async-signal-safe); the next timer turns it into the
// shutdown request. Empties the record and installs the handlers (the
// disposition goes back to the default after the first signal, so a second
// one ends the process).
void InstallShutdownSignalHandlers();
// SIGHUP does nothing from now on.
void InstallHangupHandler();
// The timer state: the settings-changed flag starts set, so the first timer
// posts sub-code 298. The signal record is left as it is: a signal that came
// during start-up still ends in the shutdown.
void ResetTimerState();
// Records a signal as the handler does (tests).
void RecordShutdownSignal(int signal_number);

// Saves "settings.dat" with the traffic totals, the version and the run time.
bool SaveSettingsWithCounters();
// A counter of the settings grown by `add`: it stops at `limit` instead of
// overflowing, and a negative one (a damaged file may hold any value) counts
// from 0.
int64_t GrowCounter(int64_t counter, int64_t add, int64_t limit);
// Marks the start of the run-time count ("rt" grows from here).
void StartRunTimeCount();

// The exit state, set together by a terminate request and read when the
// shutdown ends the process.
void SetExitState(int32_t code, const char* message);
int32_t GetExitCode();
qstring GetExitMessage();

// The shutdown sequence; only the first call does anything, and it starts by
// setting the process's shutting-down flag (`is_shutting_down`).
void CoreShutdown();
bool CoreShutdownStarted();

// Where the headless shutdown ends the process (tests replace it).
void SetCoreExitFunction(void (*exit_function)(int code));
// Makes the shutdown save "settings.dat" and "sync.dat" on every timer tick
// (crash tests of the state files).
void SetSaveEveryTick(bool on);
// Whether the timer would do anything now (a settings change to announce, a
// signal to turn into the shutdown request, a save on every tick): without,
// the network thread's second tick posts no timer message, so an idle core
// main thread sleeps. Any thread.
bool CoreTimerHasWork();
// Threads the shutdown stops at its end (null when not started).
class Thread;
void SetCoreThreads(Thread* network_thread, Thread* disk_thread);
