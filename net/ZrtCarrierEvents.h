// What the zRT engines (both versions) report about a connection, applied
// to the `TcpSocket` the connection carries: state changes, bytes on the
// wire for its rate record, and its peer's address as a socket address.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"

class TcpSocket;
struct ZRTAddr;

// A state change of the engines (kZrtStateConnected, kZrtStateWritable,
// kZrtStateEof, kZrtStateDestroying).
void zrt_carrier_state(TcpSocket* socket, uint32_t state);
// Bytes sent (direction 1) or received (0), overhead included.
void zrt_carrier_overhead(TcpSocket* socket, uint32_t direction, uint64_t bytes);
SockAddr zrt_carrier_address(const ZRTAddr& addr);
