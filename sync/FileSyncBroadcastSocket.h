// The multicast sockets of local discovery: one UDP socket per local-network
// IPv4 address of the device (or only the "bind_interface" one), each bound
// to port 3838 on the any address and joined to the group 239.192.0.0 on its
// interface. Several processes of one machine share the port through
// address reuse (never port reuse). The sockets hand every datagram to the
// core's packet handler, like the UDP socket manager does; the multicast
// ping goes out on each of them. Everything takes the network lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "net/Socket.h"

class FileSyncBroadcastSocket : public Socket {
 public:
  static constexpr uint32_t kGroup = 0xEFC00000;  // 239.192.0.0
  static constexpr uint16_t kPort = 3838;

  // Takes a descriptor set up for `interface_address`.
  FileSyncBroadcastSocket(int fd, const SockAddr& interface_address);
  ~FileSyncBroadcastSocket() override;

  // Reads every waiting datagram (network thread).
  void on_event(uint32_t events) override;
  uint32_t get_event_mask() override { return kEvRead; }
  const SockAddr& interface_address() const { return interface_; }

 private:
  SockAddr interface_;
};

// Opens the sockets once (nothing while they are open).
void OpenMulticastSockets();
// Closes every socket and forgets that they were open.
void CloseMulticastSockets();
void ReopenMulticastSockets();
// Sends the datagram to the group on every socket.
void SendMulticast(const void* bytes, size_t length);
// How many sockets are open.
size_t MulticastSocketCount();
