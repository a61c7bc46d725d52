// A barrier on the process's sync thread, without a test framework (the
// tests' harnesses and the fuzz targets share it): it returns once the
// thread has run everything handed to it before, and the turn that ran it.
#pragma once

#include <cstdint>

#include "foundation/Event.h"
#include "runtime/SyncMessageThread.h"

// Opens when the sync thread executes it.
class SignalMessage : public SyncThreadMessage {
 public:
  explicit SignalMessage(Event* event) : event_(event) {}
  void Execute() override { SetEvent(event_); }

 private:
  Event* event_;
};

// A message runs before the tasks and the tick of its turn, so a second
// message, posted once the first has run, proves that turn has ended. False
// when a message did not run within `ms` real milliseconds.
inline bool sync_thread_barrier(int64_t ms = 30000) {
  for (int i = 0; i < 2; i++) {
    Event* e = CreateEvent(false, false);
    SyncMessageThread::PostMessage(new SignalMessage(e));
    bool ran = WaitForEvent(e, ms);
    CloseHandle(e);
    if (!ran) return false;
  }
  return true;
}
