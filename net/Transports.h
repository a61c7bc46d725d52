// The transports a connection to a device can go over, one row per kind: its
// name, the flag its sockets carry, its rank among the ways to reach a
// device, how discovery reaches a device over it, whether it travels over
// datagrams and whether it has a receive window, the debug features that
// switch it off, and the parts that the layer carrying it registers at
// start-up: how an outgoing connection gets its carrier, and how what
// arrives for the transport is taken (the accepted connections of the peer
// port, the datagrams of the peer port). TCP is the network layer's own; a
// new transport is a kind here, its row, and one registration in the
// wiring: discovery and the rate limits read the row. A kind whose layer
// registered nothing is not tried and takes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/SockAddr.h"

class TcpSocket;
class VirtualSocket;

// Transport kinds, and their names "RELAY", "TUNNELL", "TCP", "zRT", "zRT2".
enum TransportKind : int32_t {
  kTransportRelay = 0,
  kTransportTunnel = 1,
  kTransportTcp = 2,
  kTransportZrt = 3,
  kTransportZrt2 = 4,
};
constexpr int32_t kTransportKinds = 5;

// How discovery reaches a device over a kind: at each of the device's
// addresses, at the relay server the folder chooses for the pair, or only
// inside a tunnel that exists.
enum TransportReach : int32_t {
  kReachAddress = 0,
  kReachRelayServer = 1,
  kReachInsideTunnel = 2,
};

// The parts a transport's layer registers; each may stay null.
struct TransportCalls {
  // Gives a socket that connects over this transport its carrier for the
  // address (a tunnel's channel for the tunnel that the address's scope
  // names, …): true once the socket has one. Network lock held.
  bool (*connect)(TcpSocket* socket, const SockAddr& address) = nullptr;
  // Takes over a connection the peer port's listener accepted for it.
  void (*accept)(int fd, const SockAddr& remote) = nullptr;
  // Offered each datagram of the peer port: true when it was the
  // transport's own. Network thread, network lock held.
  bool (*datagram)(const SockAddr& from, const uint8_t* bytes, size_t length) = nullptr;
  // After each batch of datagrams (acknowledgements the batch made due).
  void (*after_datagrams)() = nullptr;
  // Takes over a connection that arrived over the transport with a carrier
  // in place of a descriptor (a zRT connection a SYN opened).
  void (*accept_carried)(std::unique_ptr<VirtualSocket> carrier, const SockAddr& remote) = nullptr;
  // The system reported that a datagram sent to `to` found nobody there;
  // the bytes are its start. True when it was the transport's own.
  bool (*unreachable)(const SockAddr& to, const uint8_t* bytes, size_t length) = nullptr;
};

// Registers the parts of a kind, replacing what it had (takes the network
// lock); an unknown kind is reported and ignored.
void transport_register(int32_t kind, const TransportCalls& calls);
// What a kind registered (nothing for an unknown kind); takes the network lock.
TransportCalls transport_calls(int32_t kind);
// Whether a connection can go over the kind: TCP always, another kind once
// its layer registered how it connects.
bool transport_usable(int32_t kind);

// The kind's name ("" for an unknown kind, which is reported).
const char* transport_name(int32_t kind);
// The socket flag that marks a connection over the kind (0 for TCP), and
// the kind of a socket with these flags (TCP when none is set).
uint16_t transport_socket_flag(int32_t kind);
int32_t transport_of_socket_flags(uint16_t flags);
// The rank of the kind among the ways to reach a device at an address on
// the local network or beyond it: the higher is preferred.
int32_t transport_rank(int32_t kind, bool lan);
// Whether the kind's connections travel over UDP datagrams.
bool transport_over_udp(int32_t kind);
// How discovery reaches a device over the kind (an unknown kind: at an
// address, where it is never usable).
TransportReach transport_reach(int32_t kind);
// Whether a reader that stops reading slows the far sender down (the
// stream has a receive window): false for a stream that sends by rate alone.
bool transport_has_receive_window(int32_t kind);
// Whether a tunnel over the kind counts its bytes as direct traffic.
bool transport_counts_as_direct(int32_t kind);
// The debug feature bits that switch the kind off (0x1 every direct
// transport, 0x2 zRT, 0x4 TCP, 0x8 relays, 0x20 zRT2).
uint32_t transport_off_features(int32_t kind);
