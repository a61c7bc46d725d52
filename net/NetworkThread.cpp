// The network loop and its thread (see NetworkThread.h).
#include "net/NetworkThread.h"

#include <atomic>
#include <climits>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/Thread.h"
#include "foundation/qvlog.h"
#include "net/DnsResolver.h"
#include "net/IoBuffer.h"
#include "net/IoQueue.h"
#include "net/KickSocket.h"
#include "net/NetworkConfig.h"
#include "net/RateTicks.h"
#include "net/UDPSocketManager.h"
#include "net/URLRequest.h"
#include "net/ZRT2Transport.h"
#include "net/ZRTTransport.h"
#include "net/kevhandler.h"
#include "net/network.h"
#include "platform/Heap.h"

namespace {

// Functions registered with a context, run in the order they were added,
// under the network lock. A run goes over a copy (a function may add or
// remove registrations; that counts from the next run), kept between runs
// so that the loop allocates nothing per turn.
template <typename Fn>
class Registrations {
 public:
  // A null function is dropped; a pair that is already there is added again, so it then runs once
  // for each time it was added.
  void add(Fn fn, void* context) {
    if (fn) list_.push_back(Entry{fn, context});
  }
  void remove(Fn fn, void* context) {
    // Erases every entry whose function and context both match; when none matches, the list is
    // unchanged.
    std::erase_if(list_, [&](const Entry& e) { return e.fn == fn && e.context == context; });
  }
  bool has(Fn fn, void* context) const {
    for (const Entry& e : list_)
      if (e.fn == fn && e.context == context) return true;
    return false;
  }
  template <typename... Args>
  void run(Args... args) {
    // An empty list returns before scratch_ is touched.
    if (list_.empty()) return;
    // Taken out while it runs: a nested run makes a copy of its own.
    std::vector<Entry> copy;
    // Swapping takes scratch_'s capacity for this run and leaves scratch_ empty, so a run nested
    // inside one of the functions allocates a copy of its own instead of overwriting the one being
    // walked.
    copy.swap(scratch_);
    copy.assign(list_.begin(), list_.end());
    // The functions run from the copy, so adding or removing while they run cannot disturb this
    // loop.
    for (const Entry& e : copy) e.fn(e.context, args...);
    // The buffer goes back into scratch_ with its capacity, ready for the next run.
    copy.swap(scratch_);
  }

 private:
  struct Entry {
    Fn fn;
    void* context;
  };
  std::vector<Entry> list_;
  std::vector<Entry> scratch_;
};

// Guarded by the network lock; never destroyed, as the thread may outlive
// statics.
Registrations<NetworkTickCallback>& tick_callbacks() {
  // Allocated once and never freed, so no destructor runs at exit while the thread may still use
  // it.
  static auto* callbacks = new Registrations<NetworkTickCallback>;
  return *callbacks;
}

Registrations<NetworkTurnHook>& turn_hooks() {
  static auto* hooks = new Registrations<NetworkTurnHook>;
  return *hooks;
}

NetworkBusyQuery g_busy = nullptr;
NetworkTurnCallback g_turn = nullptr;
// Set by network_stop_request and cleared by network_start_thread; the loop reads it before every
// turn.
std::atomic<bool> g_stop{false};

// The pools and the heap are trimmed once every this many second ticks.
constexpr uint32_t kHousekeepingSeconds = 30;

void* network_thread_main(void* arg) {
  Thread* handle = static_cast<Thread*>(arg);
  // The id stays recorded while the loop runs and is reset to 0 once it has ended.
  network_set_thread_id(current_thread_id());
  NetworkLoopClock clock;
  network_loop_clock_start(&clock);
  while (handle->running.load() && !g_stop.load()) network_loop_turn(&clock, INT_MAX);
  {
    // The wake-up socket and the table are torn down under the lock, so a thread that takes the
    // lock sees either all of them or none.
    NetworkLock lock;
    KickSocket::destroy();
    // The sockets still in the table end with the process.
    socket_table_clear();
  }
  network_set_thread_id(0);
  return nullptr;
}

}  // namespace

void network_add_tick_callback(NetworkTickCallback callback, void* context) {
  NetworkLock lock;
  tick_callbacks().add(callback, context);
}

void network_remove_tick_callback(NetworkTickCallback callback, void* context) {
  NetworkLock lock;
  tick_callbacks().remove(callback, context);
}

bool network_has_tick_callback(NetworkTickCallback callback, void* context) {
  NetworkLock lock;
  return tick_callbacks().has(callback, context);
}

void network_run_tick_callbacks() {
  qv_assert(network_lock_held());
  tick_callbacks().run();
}

void network_set_turn_callback(NetworkTurnCallback callback) {
  NetworkLock lock;
  g_turn = callback;
}

void network_add_turn_hook(NetworkTurnHook hook, void* context) {
  NetworkLock lock;
  turn_hooks().add(hook, context);
}

void network_remove_turn_hook(NetworkTurnHook hook, void* context) {
  NetworkLock lock;
  turn_hooks().remove(hook, context);
}

bool network_has_turn_hook(NetworkTurnHook hook, void* context) {
  NetworkLock lock;
  return turn_hooks().has(hook, context);
}

void network_set_busy_query(NetworkBusyQuery query) {
  NetworkLock lock;
  g_busy = query;
}

NetworkTurnCallback network_turn_callback() {
  NetworkLock lock;
  return g_turn;
}

NetworkBusyQuery network_busy_query() {
  NetworkLock lock;
  return g_busy;
}

void network_loop_clock_start(NetworkLoopClock* clock) {
  uint32_t now = get_tick_count();
  *clock = NetworkLoopClock();
  // All four marks start at the same tick; seconds starts at 0 from the reset above.
  clock->mark_50ms = clock->second_mark = clock->previous = clock->last_second_tick = now;
}

bool network_second_due(NetworkLoopClock* clock, uint32_t now) {
  // Unsigned subtraction stays right across a wrap of the tick count: with the mark at 0xFFFFFF00
  // and now at 5, behind is 261.
  uint32_t behind = now - clock->second_mark;
  if (behind < 1000) return false;
  // Behind 2500: the mark moves 1000, the next turn is 1500 behind and ticks again (catch-up);
  // behind 5000: the mark jumps to now and the missed seconds are dropped.
  if (behind < 3000)
    clock->second_mark += 1000;
  else
    clock->second_mark = now;
  return true;
}

bool network_loop_turn(NetworkLoopClock* clock, int32_t max_wait_ms) {
  // The wait set at the end of the previous turn (25 or 1000 ms), capped by the caller's limit.
  int32_t wait = network_wait_ms();
  if (wait > max_wait_ms) wait = max_wait_ms;
  if (network_take_turn_request()) wait = 0;
  // With low_cpu the thread sleeps the whole wait and then polls without blocking.
  if (network_config().low_cpu) {
    sleep_ms(wait);
    wait = 0;
  }
  network_wait(wait);

  seconds_clock_refresh();
  uint32_t now = get_tick_count();
  // Unsigned and wrap-safe like the second check; handed to the turn callback and the hooks.
  uint32_t elapsed = now - clock->previous;
  clock->previous = now;
  bool second_tick = network_second_due(clock, now);

  // Held until the turn returns; everything below runs under it.
  NetworkLock lock;
  // Datagrams first; the wake-up socket may say that more have come.
  do {
    udp_dispatch_all();
  } while (KickSocket::process_pending());
  network_wake_drained();
  zrt_transport_tick();
  zrt2_transport_tick(second_tick);
  network_dispatch_batch();

  // The 50 ms work gets the real time since the mark (80 after an 80 ms gap), and the mark moves
  // to now, so lateness is not caught up.
  if (now - clock->mark_50ms >= 50) {
    seconds_clock_refresh();
    for (size_t i = 0; i < socket_table_size(); i++) socket_table_at(i)->flush_tick();
    rate_tick_send(now - clock->mark_50ms);
    rate_tick_receive(now - clock->mark_50ms);
    clock->mark_50ms = now;
  }

  if (second_tick) {
    // The real milliseconds since the previous second tick, which is less or more than 1000 when
    // ticks are caught up or jump.
    network_second_tick(now - clock->last_second_tick);
    clock->last_second_tick = now;
    if (++clock->seconds >= kHousekeepingSeconds) {
      IoQueue::free_scratch();
      iobuf_trim_pool();
      heap_release_freed();
      clock->seconds = 0;
    }
  }

  for (size_t i = 0; i < socket_table_size(); i++) {
    Socket* s = socket_table_at(i);
    // The countdown goes down only on second ticks; 0 means none is running, and on_timeout is
    // called on the tick that brings it to 0.
    if (second_tick && s->idle_countdown()) {
      s->set_idle_countdown(static_cast<uint16_t>(s->idle_countdown() - 1));
      if (s->idle_countdown() == 0) s->on_timeout();
    }
    // A socket that destroyed itself left its place to the table's last one.
    if (s->has_flag(kSockDirty) && s->process()) i--;
  }

  dns_deliver_results();
  ProcessFileURLConnections();
  // Read without network_turn_callback, as this thread already holds the lock that the setter
  // takes.
  if (g_turn) g_turn(second_tick, elapsed);
  turn_hooks().run(second_tick, elapsed);
  if (second_tick) network_run_tick_callbacks();

  bool busy = g_busy && g_busy();
  // A connection waiting for its next allowance needs the 50 ms ticks.
  if (rate_limits_waiting()) busy = true;
  // The short wait also holds for the rest of a second in which the poller was last woken.
  network_set_wait_ms(busy || network_last_wake_second() == seconds_clock() ? 25 : 1000);
  return second_tick;
}

void network_stop_request(Thread*) {
  // Waking the poller makes the thread see the flag now instead of after up to 1000 ms.
  g_stop.store(true);
  network_wake(true);
}

bool network_start_thread(Thread* handle) {
  // A failed set-up returns false before any thread is started.
  if (!network_init()) return false;
  // Cleared so that a thread started again after a stop keeps running.
  g_stop.store(false);
  if (!handle->start(network_thread_main, handle)) {
    log_error("Can't start the network thread");
    return false;
  }
  return true;
}

void network_join_thread(Thread* handle) {
  // A handle that was never started has no thread to stop or join.
  if (!handle->is_started()) return;
  // The loop tests both handle->running and g_stop; the stop request also wakes the poller, and
  // join then waits for the thread to return.
  handle->request_stop();
  network_stop_request(handle);
  handle->join();
}
