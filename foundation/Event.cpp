// Event objects over a mutex and a monotonic condition variable, and the
// process-wide list that tells events from descriptors when a handle closes.
#include "foundation/Event.h"

#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/templates.h"

struct Event {
  bool signalled = false;
  bool manual_reset = false;
  Mutex mutex;
  ConditionVariable condition;
};

namespace {

// Created at load and never destroyed, so that threads still running at exit
// can close their events safely.
struct HandleList {
  RecursiveMutex mutex;
  Vector<Event*> events;
};

HandleList& handles() {
  static HandleList* list = new HandleList;
  return *list;
}

// Makes sure the list exists before any thread can race to create it.
[[maybe_unused]] HandleList& g_handles_at_load = handles();

int64_t index_of(const Vector<Event*>& v, const Event* e) {
  for (int64_t i = 0; i < v.size(); i++)
    if (v[i] == e) return i;
  return -1;
}

}  // namespace

Event* CreateEvent(const void* attributes, bool manual_reset, bool initial_state, const char* name) {
  qv_assert(attributes == nullptr);
  qv_assert(name == nullptr);
  Event* e = new Event;
  e->manual_reset = manual_reset;
  e->signalled = initial_state;
  HandleList& h = handles();
  ScopedLock<RecursiveMutex> lock(h.mutex);
  h.events.push_back(e);
  return e;
}

void SetEvent(Event* event) {
  if (!event) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  ScopedLock<Mutex> lock(event->mutex);
  event->signalled = true;
  event->condition.broadcast();
}

void ResetEvent(Event* event) {
  if (!event) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  ScopedLock<Mutex> lock(event->mutex);
  event->signalled = false;
}

bool WaitForEvent(Event* event, int64_t milliseconds) {
  if (!event) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  ScopedLock<Mutex> lock(event->mutex);
  if (milliseconds == -1) {
    while (!event->signalled) event->condition.wait(event->mutex);
  } else {
    if (milliseconds < 0) milliseconds = 0;
    if (milliseconds > kMaxWaitMs) milliseconds = kMaxWaitMs;
    uint64_t deadline = get_microseconds64() + static_cast<uint64_t>(milliseconds) * 1000;
    while (!event->signalled) {
      if (!event->condition.wait_until(event->mutex, deadline)) break;
    }
  }
  bool was_signalled = event->signalled;
  if (!event->manual_reset) event->signalled = false;
  return was_signalled;
}

bool CloseHandle(Event* event) {
  if (!event) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  HandleList& h = handles();
  {
    ScopedLock<RecursiveMutex> lock(h.mutex);
    int64_t i = index_of(h.events, event);
    if (i < 0) return false;
    h.events.erase_at(i);
  }
  delete event;
  return true;
}

bool CloseHandle(int descriptor) {
  if (descriptor == 0) assert_failed(__FILE__, __LINE__);
  return false;
}

int64_t event_count() {
  HandleList& h = handles();
  ScopedLock<RecursiveMutex> lock(h.mutex);
  return h.events.size();
}
