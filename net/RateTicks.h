// The network loop's rate ticks: every 50 ms the send and receive allowances
// are shared out over the socket table, once a second the counts become
// rates. Each tick builds a view of every connection, runs the sharing rules
// of RateLimit.h over the views and hands the changes back to the sockets.
#pragma once

#include <cstdint>

// With the network lock held, on the network thread. `elapsed_ms` is the
// time since the previous tick of the same kind.
void rate_tick_send(uint32_t elapsed_ms);
void rate_tick_receive(uint32_t elapsed_ms);
void network_second_tick(uint32_t elapsed_ms);
// True when some connection waits for allowance (data queued under a send
// limit, or reading paused): the loop must then turn at least every tick.
bool rate_limits_waiting();
