// The core main: the entry of the whole core. It reads the command line and
// the configuration, settles the storage folder, takes the single-instance
// lock, opens the log, loads the settings, starts the disk I/O, network and
// sync threads in a fixed order and then serves the core message queue until
// the process ends.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "foundation/templates.h"
#include "startup/LayerServices.h"

// What a starter that waits for the core gives it: under the mutex the core
// adds 1 to *done and signals the condition once it is up. Null in the run
// without a window, where the process main thread is the core main thread.
struct CoreStartSignal {
  pthread_mutex_t* mutex;
  pthread_cond_t* condition;
  int* done;
};

// Runs the core, with what the process entry's run brings wired in. A failed
// start returns 1 or 2; otherwise it does not return (the shutdown ends the
// process).
int CoreMain(int argc, const char* const* argv, CoreStartSignal* start_signal, const RunServices& run = RunServices());

// The source name passed with desktop notifications.
extern const char kMySyncSourceName[];  // "MY_SYNC"

// "Corvenloft Sync 2.3.7" and "Corvenloft Sync 2.3.7 (build 451) [64-bit]",
// made during start-up.
const char* GetVersionText();
const char* GetLongVersionText();

// Set by the "minimized" and "hide" options for a shell to read.
bool StartMinimized();
bool StartHidden();
