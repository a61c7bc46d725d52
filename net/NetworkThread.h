// The network thread: the one thread that owns the sockets. Each turn it
// refreshes the global seconds clock and, once a second, runs the tick
// callbacks with the network lock held. The layers above register those at
// start-up (the core: the transfer session's tick, then the post of the core
// main thread's timer message), so this layer calls nothing above it.
// Sockets, the event loop and bandwidth sharing join it as the network layer
// grows; the order of start and stop stays.
#pragma once

class Thread;

// Sets up the network module before its thread starts. True when it is
// ready.
bool network_init();
// Starts the network thread on the handle (made with network_stop_request
// as its stop request). False when the system refused the thread.
bool network_start_thread(Thread* handle);
// Ends the network thread and waits for it.
void network_join_thread(Thread* handle);
// The stop request to give the thread object.
void network_stop_request(Thread* handle);

// Work run once a second on the network thread, with the network lock held,
// in the order it was added. Adding takes the network lock, so it may happen
// while the thread runs; the same callback and context added twice run twice.
using NetworkTickCallback = void (*)(void* context);
void network_add_tick_callback(NetworkTickCallback callback, void* context);
// Removes every registration of the callback with that context.
void network_remove_tick_callback(NetworkTickCallback callback, void* context);
// Runs the tick callbacks once (the thread's once-a-second step; the caller
// holds the network lock).
void network_run_tick_callbacks();
