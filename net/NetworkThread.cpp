// The network thread's loop: wait until the next second starts (or a stop
// request), refresh the seconds clock, and run the once-a-second tick
// callbacks under the network lock.
#include "net/NetworkThread.h"

#include <atomic>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/Thread.h"
#include "foundation/qvlog.h"
#include "net/network.h"

namespace {

Event* g_stop_event = nullptr;
std::atomic<bool> g_stop{false};

struct TickCallback {
  NetworkTickCallback callback;
  void* context;
};

// Guarded by the network lock; never destroyed, as the thread may outlive
// statics.
std::vector<TickCallback>& tick_callbacks() {
  static auto* callbacks = new std::vector<TickCallback>;
  return *callbacks;
}

// Milliseconds until the wall clock reaches its next whole second.
int64_t ms_to_next_second() {
  int64_t seconds = 0, us = 0;
  if (get_time_of_day(&seconds, &us) != 0) return 1000;
  return 1000 - us / 1000;
}

void* network_thread_main(void* arg) {
  Thread* handle = static_cast<Thread*>(arg);
  int64_t last_tick = 0;
  while (handle->running.load() && !g_stop.load()) {
    WaitForEvent(g_stop_event, ms_to_next_second());
    if (g_stop.load()) break;
    int64_t now = seconds_clock_refresh();
    NetworkLock lock;
    if (now != last_tick) {
      last_tick = now;
      network_run_tick_callbacks();
    }
  }
  return nullptr;
}

}  // namespace

void network_add_tick_callback(NetworkTickCallback callback, void* context) {
  if (!callback) return;
  NetworkLock lock;
  tick_callbacks().push_back(TickCallback{callback, context});
}

void network_remove_tick_callback(NetworkTickCallback callback, void* context) {
  NetworkLock lock;
  std::vector<TickCallback>& all = tick_callbacks();
  std::erase_if(all, [&](const TickCallback& t) {
    return t.callback == callback && t.context == context;
  });
}

void network_run_tick_callbacks() {
  qv_assert(network_lock_held());
  // A copy: a callback may add or remove registrations.
  std::vector<TickCallback> run = tick_callbacks();
  for (const TickCallback& t : run) t.callback(t.context);
}

bool network_init() {
  network_lock_init();
  if (!g_stop_event) g_stop_event = CreateEvent(true, false);
  return g_stop_event != nullptr;
}

void network_stop_request(Thread*) {
  g_stop.store(true);
  if (g_stop_event) SetEvent(g_stop_event);
}

bool network_start_thread(Thread* handle) {
  if (!network_init()) return false;
  g_stop.store(false);
  ResetEvent(g_stop_event);
  if (!handle->start(network_thread_main, handle)) {
    log_error("Can't start the network thread");
    return false;
  }
  return true;
}

void network_join_thread(Thread* handle) {
  if (!handle->is_started()) return;
  handle->request_stop();
  network_stop_request(handle);
  handle->join();
}
