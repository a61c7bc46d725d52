// zRT version 1 under the socket objects: the process's context, whose
// callbacks send through the UDP manager and reach the `TcpSocket` a
// connection is bound to, and the transport table's parts for zRT (connect,
// the datagrams of the peer port, unreachable reports). A zRT connection is
// the carrier of its `TcpSocket`: the socket keeps its queues and protocol;
// the carrier moves the bytes through the engine.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"
#include "net/Transports.h"

class TcpSocket;
struct ZRTContext;

// The process's context (made on first use; network lock held).
ZRTContext* zrt_transport_context();
// zRT's own parts of the transport table; the layer that makes request
// channels adds `accept_carried`.
TransportCalls zrt_transport_calls();
// The network loop's turn: the engine's timers.
void zrt_transport_tick();
// Sets an option of the zRT connection under the socket; false when the
// socket has none.
bool zrt_socket_setsockopt(TcpSocket* socket, int32_t option, int64_t value);
// Whether a zRT connection is still open, or has packets the other side
// has not acknowledged (the end of stream of one just closed).
bool zrt_transport_busy();
// Adds the growth of the ten traffic counters since the last call to the
// settings "zrt_raw_*" (called when the settings are saved).
void zrt_transport_add_counters_to_settings();
