// zRT2 under the socket objects: the process's zRT2 context, whose
// datagrams leave through the paced thread of the UDP manager of their
// destination's family and whose connections carry `TcpSocket`s, and the
// transport table's parts for zRT2 (connect, the datagrams of the peer
// port). Like zRT, a zRT2 connection is the carrier of its socket.
#pragma once

#include <cstdint>

#include "net/Transports.h"

struct ZRT2Context;

// The process's context (made on first use; network lock held). Its clock
// is the paced threads' real-time clock.
ZRT2Context* zrt2_transport_context();
// zRT2's own parts of the transport table; the layer that makes request
// channels adds `accept_carried`.
TransportCalls zrt2_transport_calls();
// The network loop's turn: the engine's acknowledgements, sending and
// timers; once a second each connection's counters as a profiler sample.
void zrt2_transport_tick(bool second);
// Whether a zRT2 connection is still open or sending.
bool zrt2_transport_busy();
