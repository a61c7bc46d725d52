// The network thread: the one thread that owns every socket. Each turn it
// waits on the poller (25 ms while there is work, 1000 ms when idle), then,
// holding the network lock, hands the received datagrams on and drains the
// wake-up socket, services the events, runs the 50 ms and once-a-second
// work, processes the dirty sockets and hands back finished name lookups.
// Then it runs what the layers above register at start-up: the turn
// callback (the transfer session's tick) and the turn hooks (for example the
// web sessions' event flush) on every turn, and on each second tick the tick
// callbacks (the post of the core main thread's timer
// message), so this layer calls nothing above it.
#pragma once

#include <cstdint>

class Thread;

// Work run on every second tick of the loop, with the network lock held, in
// the order it was added. Adding takes the network lock, so it may happen
// while the thread runs; the same callback and context added twice run twice.
using NetworkTickCallback = void (*)(void* context);
void network_add_tick_callback(NetworkTickCallback callback, void* context);
// Removes every registration of the callback with that context.
void network_remove_tick_callback(NetworkTickCallback callback, void* context);
// Whether the callback is registered with that context.
bool network_has_tick_callback(NetworkTickCallback callback, void* context);
// Runs the tick callbacks once (the loop's second-tick step; the caller
// holds the network lock).
void network_run_tick_callbacks();
// Run on every turn, after the sockets and name lookups and before the
// second-tick callbacks, with the network lock held: whether the turn has a
// second tick and the milliseconds since the previous turn (the transfer
// session's tick). Null: nothing.
using NetworkTurnCallback = void (*)(bool second_tick, uint32_t elapsed_ms);
void network_set_turn_callback(NetworkTurnCallback callback);
NetworkTurnCallback network_turn_callback();
// Further work run on every turn, right after the turn callback, with the
// network lock held, in the order it was added. Adding and removing take
// the network lock, so they may happen while the thread runs (a hook may
// add or remove hooks; the change counts from the next turn). A null hook
// is ignored.
using NetworkTurnHook = void (*)(void* context, bool second_tick, uint32_t elapsed_ms);
void network_add_turn_hook(NetworkTurnHook hook, void* context);
// Removes every registration of the hook with that context.
void network_remove_turn_hook(NetworkTurnHook hook, void* context);
bool network_has_turn_hook(NetworkTurnHook hook, void* context);
// Asked at the end of every turn: true while there is work that wants the
// short wait (a transfer exists). Null: never.
using NetworkBusyQuery = bool (*)();
void network_set_busy_query(NetworkBusyQuery query);
NetworkBusyQuery network_busy_query();

// Starts the network thread on the handle (made with network_stop_request
// as its stop request); sets the module up first when needed. False when the
// system refused the thread.
bool network_start_thread(Thread* handle);
// Ends the network thread and waits for it.
void network_join_thread(Thread* handle);
// The stop request to give the thread object.
void network_stop_request(Thread* handle);

// The timing of the loop's turns.
struct NetworkLoopClock {
  uint32_t mark_50ms = 0;
  uint32_t second_mark = 0;
  uint32_t previous = 0;
  uint32_t last_second_tick = 0;
  uint32_t seconds = 0;  // second ticks since the last housekeeping
};
// Starts the clock at the current tick count.
void network_loop_clock_start(NetworkLoopClock* clock);
// Whether a turn at tick count `now` has a second tick: one when 1000 ms or
// more have passed since the mark, which then moves by exactly 1000 ms while
// it is less than 3000 ms behind (missed seconds are caught up one per turn)
// and jumps to `now` otherwise.
bool network_second_due(NetworkLoopClock* clock, uint32_t now);
// One turn of the loop, waiting at most `max_wait_ms` (the thread passes no
// limit; tests run turns themselves). True when it had a second tick.
bool network_loop_turn(NetworkLoopClock* clock, int32_t max_wait_ms);
