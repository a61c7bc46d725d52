// The bounds on connections accepted on the peer port that have not yet
// shown a folder key. Anyone can open such a connection and let it say
// nothing; each costs a descriptor and a connection object. So only so many
// wait at once, in total and from one address; when the total is full the
// oldest waiting one makes room for the newcomer (an honest peer proves its
// key within one round trip, an idle stranger only waits). And network
// connections never take the descriptors kept for the folders' own files
// (databases, identity files, transfers): past that share a new connection
// is closed at once. Network lock held throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "foundation/SockAddr.h"

class TcpSocket;

class IncomingConnectionGate {
 public:
  // Connections without a shown key at once, in total and from one address.
  static constexpr size_t kMaxUnproven = 512;
  static constexpr size_t kMaxUnprovenPerAddress = 32;
  // Descriptors kept from network connections: a quarter of the process's
  // limit, and never fewer than this.
  static constexpr int64_t kMinDescriptorReserve = 64;

  // The process's gate.
  static IncomingConnectionGate& Instance();

  // A connection just accepted from `remote`, its descriptor already
  // counted among the network's (network_open_descriptors). False: the
  // caller closes it (counted and logged). True: it waits as unproven; when
  // the total was full the oldest unproven connection was disconnected.
  bool Admit(TcpSocket* socket, const SockAddr& remote);
  // The connection showed a key (or went): it no longer counts.
  void Forget(TcpSocket* socket);

  size_t unproven() const { return waiting_.size(); }
  size_t unproven_from(const SockAddr& address) const;
  // Descriptors network connections may hold under a limit of `limit`.
  static int64_t NetworkShare(int64_t limit);

  // Tests lower the bounds; 0 keeps the default. `descriptor_limit` stands
  // for the process's own limit.
  void SetLimitsForTest(size_t total, size_t per_address, int64_t descriptor_limit);

 private:
  struct Waiting {
    TcpSocket* socket;
    SockAddr address;
  };

  size_t max_total_ = kMaxUnproven;
  size_t max_per_address_ = kMaxUnprovenPerAddress;
  int64_t descriptor_limit_ = 0;  // 0: the process's limit
  // Oldest first.
  std::deque<Waiting> waiting_;
};
