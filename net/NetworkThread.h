// The network thread: the one thread that owns the sockets. Each turn it
// refreshes the global seconds clock and, once a second, runs the transfer
// session's tick (which posts the core main thread's timer message), with
// the network lock held. Sockets, the event loop and bandwidth sharing join
// it as the network layer grows; the order of start and stop stays.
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
