// Local discovery: the devices of a folder find one another on the local
// network by multicast datagrams (group 239.192.0.0, port 3838). The core
// hands it the datagrams that carry the packet magic and ticks it once a
// second.
#pragma once

class BencEntity;
struct SockAddr;

class SyncDiscovery {
 public:
  // Offers a received packet to every local discovery object; true when one
  // took it.
  static bool DispatchPacket(const BencEntity& packet, const SockAddr& from);
  // The once-a-second work of every local discovery object.
  static void TickAll();
  // Joins the multicast group; acts only once.
  static void SetupMulticastMembership();
};
