// The network module: its start-up and reset, the wake-up of the network
// thread, the loop's wait control and the texts of socket error codes. The
// network lock itself lives in the core runtime (runtime/NetworkLock.h), below
// this layer, because the core's messages and settings take it too; the
// real wake-up is this layer's, installed there by the start-up wiring. The
// thread and its loop are in NetworkThread.h.
#pragma once

#include <cstdint>

#include "runtime/NetworkLock.h"

// Sets the module up (the poller, the wake-up, the resolver thread); later
// calls do nothing. A poller that cannot be made ends the process.
bool network_init();
bool network_is_initialized();
// The network thread's wake-up (see network_wake): the start-up wiring
// installs it in the core runtime. Does nothing before network_init.
void network_wake_loop(bool force);
// After a change of network: every socket gets error 51, then the poller is
// made anew and every live socket registers again with it.
void network_reset();

// The text of a socket error code: the codes of the network layer have their
// own (translated) texts, every other code is the system's error text.
const char* get_error_text(int32_t code);

// The loop's wait control: the current wait (25 or 1000 ms), and the wall
// second of the last wake from another thread. A wake from another thread
// writes a byte to the wake-up socket unless one is already on its way, so
// that work handed over never waits out even the short wait; on the network
// thread itself it does nothing.
int32_t network_wait_ms();
void network_set_wait_ms(int32_t ms);
int64_t network_last_wake_second();
// A socket made another one dirty during the loop's processing pass (a
// carrier delivering to a channel the pass may already have passed): the
// next turn does not wait. The loop takes the request at the start of a
// turn.
void network_request_turn();
bool network_take_turn_request();
// The loop has drained the wake-up socket: the next wake writes again.
void network_wake_drained();
// Records the network thread, which the wake-up compares against (0: none).
void network_set_thread_id(uint64_t thread_id);
bool network_on_thread();
