// The web port's connection slots. Every web-port connection that holds a
// socket takes one, within one bound for the process and a share of it for
// each client address. A new connection that finds no room makes it: a
// connection idle the longest (nothing received for the longest time, and
// no request in its handler's hands) is closed: one of the same address when
// that address has its whole share, else one of the address that holds the
// most. So clients that open connections and send nothing can never lock
// out one that asks, from the same address or from others. Network lock
// held.
#pragma once

#include <cstddef>

#include "foundation/SockAddr.h"

class HttpConnection;

namespace http_slots {

// Every web-port connection, from its construction to its destruction.
void enter(HttpConnection* connection);
void leave(HttpConnection* connection);

// The connections that hold a socket: all of them, and those of an address
// (its port ignored).
int open();
int open_from(const SockAddr& address);

// Makes room for a new connection from `remote` by closing idle ones where
// the bound or the address's share is reached; false when nothing could
// give way (every connection is serving a request).
bool make_room(const SockAddr& remote);

}  // namespace http_slots
