// The answering side of an incoming peer channel up to the choice between
// the classic handshake and a request channel (see PeerWireConnection.h).
#include "sync/PeerWireConnection.h"

#include <atomic>
#include <cstring>

#include "foundation/qvlog.h"
#include "sync/SyncTcpReq.h"
#include "net/network.h"

namespace {

std::atomic<int64_t> g_incoming[5];

constexpr size_t kHandshakeLength = 68;
constexpr size_t kIdentificationLength = 20;
// The classic handshake is told apart by its first five bytes: the length
// byte 19 and the first four letters of the protocol name.
constexpr size_t kTellLength = 5;

}  // namespace

PeerWireConnection::PeerWireConnection(int32_t transport) : transport_(transport) {
  if (transport < 0 || transport > 4) {
    assert_failed(__FILE__, __LINE__);
    transport_ = kTransportTcp;
  }
}

PeerWireConnection::~PeerWireConnection() = default;

int64_t PeerWireConnection::incoming_count(int32_t transport) {
  return transport >= 0 && transport <= 4 ? g_incoming[transport].load() : 0;
}

void PeerWireConnection::accept_incoming(const SockAddr& remote) {
  qv_assert(network_lock_held());
  remote_ = remote;
  set_protocol_step(kStepAccepted);
  incoming_ = true;
  g_incoming[transport_]++;
  lan_peer_ = remote.is_lan();
  log_debug(0x20, "PC[%p][%p][%A:%s] incoming connection from %A", this, carrier(), &remote_,
            transport_name(transport_), &remote_);
  mark_dirty();
}

void PeerWireConnection::close_with(const char* reason) {
  log_debug(0x20, "PC[%p][%A]: disconnect: %s", this, &remote_, reason);
  disconnect();
}

bool PeerWireConnection::on_data() {
  if (state() == kTcpClosed) return false;
  switch (protocol_step()) {
    case kStepAccepted:
      if (transport_ == kTransportTcp) set_nodelay(true);
      set_protocol_step(kStepFirstBytes);
      set_idle_countdown(30);
      return true;
    case kStepFirstBytes: return on_first_bytes();
    case kStepHandshake: return on_handshake();
    default: break;
  }
  if (error() || state() == kTcpRemoteClosed) {
    disconnect();
    return true;
  }
  return false;
}

bool PeerWireConnection::on_first_bytes() {
  if (error() || (state() == kTcpRemoteClosed && consumable() < kTellLength)) {
    disconnect();
    return true;
  }
  if (consumable() < kTellLength) return false;
  if (!has_flag(kSockZrt | kSockZrt2) && (starts_with("GET") || starts_with("POST"))) {
    disconnect();
    return true;
  }
  uint8_t first[kTellLength];
  peek(first, kTellLength);
  bool classic = memcmp(first, kClassicHeader, kTellLength) == 0;
  if (encryption_handler() || has_flag(kSockTunnelled)) {
    if (!classic) {
      // A request channel: it takes the live connection with everything
      // received so far, and this object closes.
      SyncTcpReq* request = new SyncTcpReq();
      request->take_over(*this);
      log_debug(0x20, "PC[%p][%p][%A:%s] recognized incomming SyncTcpReq[%p]", this, carrier(),
                &remote_, transport_name(transport_), request);
      // The new request may sit before this connection in the socket table.
      network_request_turn();
      return true;
    }
    set_protocol_step(kStepHandshake);
    return true;
  }
  // A plain connection first carries the encryption handshake, whose bytes
  // the handler replaces; only something else is the classic handshake.
  uint8_t magic[6];
  if (consumable() < sizeof magic) return false;
  peek(magic, sizeof magic);
  static const uint8_t kMagic[6] = {'Q', 'S', 'Y', 'N', 'C', 0};
  if (memcmp(magic, kMagic, sizeof magic) == 0) return false;
  set_protocol_step(kStepHandshake);
  return true;
}

bool PeerWireConnection::on_handshake() {
  if (consumable() < kHandshakeLength) {
    if (error() || state() == kTcpRemoteClosed) {
      disconnect();
      return true;
    }
    return false;
  }
  uint8_t head[kIdentificationLength];
  peek(head, sizeof head);
  if (memcmp(head, kClassicHeader, kIdentificationLength) != 0) {
    close_with("Bad identification string");
    return true;
  }
  // The transfer of files looks the torrent and the peer up on the sync
  // thread; a device that serves no torrent has none to offer.
  set_protocol_step(kStepTorrent);
  close_with("No such torrent");
  return true;
}
