// Events in the manner of Windows events: a signalled flag with manual or
// automatic reset, waited on with a time-out in milliseconds. Every event is
// registered in a process-wide handle list, so that one close call serves
// both events and file descriptors.
#pragma once

#include <cstdint>

struct Event;

// Attributes and name must be null (anything else is reported and ignored).
// A manual-reset event stays signalled until ResetEvent; an automatic-reset
// event is cleared by the first wait it satisfies, so one signal releases one
// waiter.
Event* CreateEvent(const void* attributes, bool manual_reset, bool initial_state, const char* name);
inline Event* CreateEvent(bool manual_reset, bool initial_state) {
  return CreateEvent(nullptr, manual_reset, initial_state, nullptr);
}

// Sets the flag and wakes every waiter. A null event is reported.
void SetEvent(Event* event);
// Clears the flag.
void ResetEvent(Event* event);

// Waits until the event is signalled or `milliseconds` have passed on the
// monotonic clock (-1: no time-out). True when the event was signalled. An
// automatic-reset event is unsignalled on return, also after a time-out.
bool WaitForEvent(Event* event, int64_t milliseconds);

// A registered event: removed from the list, freed, true. Anything else:
// false, and the caller closes the value as a file descriptor. Closing 0 (a
// null event or descriptor 0) is reported.
bool CloseHandle(Event* event);
bool CloseHandle(int descriptor);

// Number of events alive (for tests and diagnostics).
int64_t event_count();
