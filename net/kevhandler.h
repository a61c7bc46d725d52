// The network loop's event side: the one poller every socket registers with,
// the batch of events of the last wait and its dispatch to the sockets, and
// the global socket table the loop walks. All of it runs under the network
// lock, except the wait itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/Socket.h"

// At most this many events are taken per wait.
constexpr int kEventBatchSize = 512;

// Creates the poller (again, after a reset); 0 or the system error.
int kev_open();
void kev_close();
bool kev_is_open();

// Installs one registration of a socket or removes it; both update the
// registration's bits.
void kev_install(SocketRegistration& reg);
void kev_remove(SocketRegistration& reg);
// Drops every registration of a descriptor that is about to be closed.
void kev_forget(int fd);
// Clears the socket from the not yet dispatched events of the current batch.
void kev_forget_socket_events(Socket* socket);

// Waits up to `ms` for events into the batch: their count, 0 on EAGAIN or
// EINTR, -1 on another failure.
int network_wait(int ms);
// Services the events of the batch, in order.
void network_dispatch_batch();

// The global socket table: sockets append themselves on construction; a
// removal moves the last entry into the freed place, so the order is not
// stable.
size_t socket_table_size();
Socket* socket_table_at(size_t index);
void socket_table_add(Socket* socket);
void socket_table_remove(Socket* socket);
// Forgets every entry without destroying the sockets.
void socket_table_clear();
