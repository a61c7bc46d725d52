// The transport table (see Transports.h): the fixed part of each row, and
// the parts registered at start-up, guarded by the network lock.
#include "net/Transports.h"

#include "foundation/qvlog.h"
#include "net/Socket.h"
#include "runtime/NetworkLock.h"

namespace {

struct TransportRow {
  const char* name;
  uint16_t socket_flag;
  int32_t lan_rank;
  int32_t wan_rank;
  TransportReach reach;
  bool over_udp;
  bool receive_window;
  bool counts_as_direct;
  uint32_t off_features;
};

// In kind order; a socket's kind is the first row whose flag it carries.
constexpr TransportRow kRows[kTransportKinds] = {
    {"RELAY", kSockRelayed, 1, 1, kReachRelayServer, false, true, false, 0x8},
    {"TUNNELL", kSockTunnelled, 0, 0, kReachInsideTunnel, false, true, false, 0},
    {"TCP", 0, 5, 2, kReachAddress, false, true, true, 0x1 | 0x4},
    {"zRT", kSockZrt, 4, 3, kReachAddress, true, true, false, 0x1 | 0x2},
    {"zRT2", kSockZrt2, 4, 3, kReachAddress, true, false, true, 0x1 | 0x20},
};

TransportCalls g_calls[kTransportKinds];  // guarded by the network lock

const TransportRow* row(int32_t kind) {
  if (kind >= 0 && kind < kTransportKinds) return &kRows[kind];
  assert_failed(__FILE__, __LINE__);
  return nullptr;
}

}  // namespace

void transport_register(int32_t kind, const TransportCalls& calls) {
  if (!row(kind)) return;
  NetworkLock lock;
  g_calls[kind] = calls;
}

TransportCalls transport_calls(int32_t kind) {
  if (kind < 0 || kind >= kTransportKinds) return {};
  NetworkLock lock;
  return g_calls[kind];
}

bool transport_usable(int32_t kind) { return kind == kTransportTcp || transport_calls(kind).connect != nullptr; }

const char* transport_name(int32_t kind) {
  const TransportRow* r = row(kind);
  return r ? r->name : "";
}

uint16_t transport_socket_flag(int32_t kind) {
  const TransportRow* r = row(kind);
  return r ? r->socket_flag : 0;
}

int32_t transport_of_socket_flags(uint16_t flags) {
  for (int32_t kind = 0; kind < kTransportKinds; kind++)
    if (kRows[kind].socket_flag & flags) return kind;
  return kTransportTcp;
}

int32_t transport_rank(int32_t kind, bool lan) {
  if (kind < 0 || kind >= kTransportKinds) return 0;
  return lan ? kRows[kind].lan_rank : kRows[kind].wan_rank;
}

bool transport_over_udp(int32_t kind) { return kind >= 0 && kind < kTransportKinds && kRows[kind].over_udp; }

TransportReach transport_reach(int32_t kind) {
  // An unknown kind reaches nothing by itself: it is tried only once its
  // layer registered how (never).
  return kind >= 0 && kind < kTransportKinds ? kRows[kind].reach : kReachAddress;
}

bool transport_has_receive_window(int32_t kind) {
  return kind < 0 || kind >= kTransportKinds || kRows[kind].receive_window;
}

bool transport_counts_as_direct(int32_t kind) {
  return kind >= 0 && kind < kTransportKinds && kRows[kind].counts_as_direct;
}

uint32_t transport_off_features(int32_t kind) {
  const TransportRow* r = row(kind);
  return r ? r->off_features : 0;
}
