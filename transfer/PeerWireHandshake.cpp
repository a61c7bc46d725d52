// The handshakes of a peer wire connection (see PeerWireConnection.h): an
// accepted channel told apart by its first bytes, the answering side's
// handshake and the transport policy it applies, and the outgoing side's
// connect (through a proxy when one is set), handshake and check of the
// answer. Both end in the message loop.
#include <cstring>

#include "crypto/EncryptHandler.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/qvlog.h"
#include "net/NetworkConfig.h"
#include "net/ProxyClient.h"
#include "net/ZRTContext.h"
#include "net/ZRTTransport.h"
#include "net/network.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"

namespace {

// The handshake record up to the info hash: the protocol name and the
// reserved bytes this side always sends (never examined on receipt).
constexpr uint8_t kReserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 0x05};
// An accepted channel is told apart by its first five bytes: the length
// byte 19 and the first four letters of the protocol name.
constexpr size_t kTellLength = 5;

}  // namespace

// ---------------------------------------------------------------------------
// Answering
void PeerWireConnection::close_silently() {
  closing_ = true;
  close_reason_ = "";
  TcpSocket::disconnect();
}

bool PeerWireConnection::on_first_bytes() {
  if (consumable() < kTellLength) return false;
  if (!has_flag(kSockZrt | kSockZrt2) && (starts_with("GET") || starts_with("POST"))) {
    close_silently();
    return true;
  }
  uint8_t first[kTellLength];
  peek(first, kTellLength);
  const bool classic = memcmp(first, kClassicHeader, kTellLength) == 0;
  if (encryption_handler() || has_flag(kSockTunnelled)) {
    if (!classic) {
      // Another protocol (a request channel): its socket takes the live
      // connection with everything received so far, and this object closes.
      TcpSocket* other = routes_.other_protocol ? routes_.other_protocol(*this) : nullptr;
      if (!other) {
        close_silently();
        return true;
      }
      closing_ = true;
      Log("recognized incomming SyncTcpReq[%p]", other);
      // The new socket may sit before this connection in the socket table.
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

bool PeerWireConnection::on_remote_handshake() {
  if (consumable() < kHandshakeLength) return false;
  uint8_t head[48];
  read_into(head, sizeof head);
  if (memcmp(head, kClassicHeader, kClassicHeaderLength) != 0) {
    disconnect("Bad identification string", true);
    return true;
  }
  client_name_ = "Sync";
  memcpy(claimed_hash_, head + 28, 20);
  peek(claimed_id_, sizeof claimed_id_);
  set_protocol_step(kStepTorrent);
  // The accepting layer looks the transfer and the device up, holding the
  // socket meanwhile.
  if (!routes_.handshake) {
    disconnect("No such torrent", true);
    return true;
  }
  routes_.handshake(*this);
  return true;
}

void PeerWireConnection::start_handshake(TorrentFile* torrent) {
  NetworkLock lock;
  if (closing_) return;
  if (!torrent) {
    disconnect("No such torrent", true);
    return;
  }
  // The transport policy allows no direct transport of its own here
  // (every bit clear): peer wire connections come only through tunnels
  // and relays.
  if (transport == kTransportZrt) {
    disconnect("zRT connections are not allowed", true);
    return;
  }
  if (transport == kTransportZrt2) {
    disconnect("zrt2 connections are not allowed", true);
    return;
  }
  if (transport == kTransportTcp) {
    disconnect("TCP connections are not allowed", true);
    return;
  }
  send_handshake_for(torrent);
  AttachToTorrent(torrent);
  set_protocol_step(kStepAnswering);
  mark_dirty();
  network_wake(false);
}

bool PeerWireConnection::on_remote_id() {
  if (consumable() < sizeof peer_id) return false;
  read_into(claimed_id_, sizeof claimed_id_);
  client_name_ = "Sync";
  begin_messages();
  return true;
}

// ---------------------------------------------------------------------------
// Outgoing

bool PeerWireConnection::on_outgoing_start() {
  if (!connect_started_) {
    connect_started_ = true;
    set_error_step(kStepErrorConnecting);
    set_idle_countdown(20);
    const NetworkConfig& c = network_config();
    const bool proxied = c.proxy_p2p && c.proxy_type >= kProxySocks4 && c.proxy_type <= kProxyHttp;
    add_flags(transport_socket_flag(transport));
    if (proxied && !has_flag(kSockZrt | kSockZrt2 | kSockTunnelled)) {
      // The handler waits out the proxy exchange.
      park_handler();
      const int type = c.proxy_type == kProxyHttp ? kProxyHttpConnect : c.proxy_type;
      set_protocol_step(static_cast<uint16_t>(14 + type));
      set_error_step(kStepProxyConnectError);
      set_diffserv(c.diffserv_codepoint);
      if (!connect_host(c.proxy_host.c_str(), static_cast<uint16_t>(c.proxy_port)))
        disconnect("Proxy error: invalid proxy host", true);
      return true;
    }
    if (!has_flag(kSockZrt) && TorrentSession::Instance()->OnlyProxiedConnections()) {
      // Nothing is connected; the idle countdown ends it.
      set_protocol_step(kStepErrorConnected);
      return false;
    }
    set_diffserv(c.diffserv_codepoint);
    connect(target_);
    // A direct zRT connection of the peer wire yields to other traffic later.
    if (has_flag(kSockZrt)) zrt_socket_setsockopt(this, kZrtOptTargetDelay, 500000);
    return true;
  }
  if (state() != kTcpConnected) return false;
  set_protocol_step(kStepConnected);
  return true;
}

bool PeerWireConnection::on_proxy_step() {
  const uint16_t step = protocol_step();
  if (step <= 17 && error_step() == kStepProxyConnectError) {
    // Connected to the proxy: the exchange phases begin.
    if (state() != kTcpConnected) return false;
    set_error_step(kStepProxyError);
    set_idle_countdown(20);
  }
  if (state() != kTcpConnected && state() != kTcpRemoteClosed) return false;
  const int r = proxy_handshake(step - kStepProxyFirst, target_, nullptr, false);
  if (r < 0) {
    disconnect(string_fmt("Proxy error: %s", get_proxy_error_text(r)).c_str(), true);
    return true;
  }
  if (r != kProxyReady) {
    set_protocol_step(static_cast<uint16_t>(r + kStepProxyFirst));
    return false;
  }
  install_pending_handler();
  if (EncryptHandler* h = encryption_handler()) h->Encrypt(nullptr, 0, this, false);
  set_protocol_step(kStepConnected);
  return true;
}

void PeerWireConnection::send_handshake_for(TorrentFile* torrent) {
  uint8_t record[kHandshakeLength];
  memcpy(record, kClassicHeader, kClassicHeaderLength);
  memcpy(record + 20, kReserved, sizeof kReserved);
  memcpy(record + 28, torrent->key(), 20);
  foundation_settings::peer_id(record + 48);
  write(record, sizeof record);
}

void PeerWireConnection::send_handshake() {
  leave_connecting_count();
  if (transport == kTransportTcp) set_nodelay(true);
  set_idle_countdown(20);
  configure_rates();
  set_error_step(kStepErrorConnected);
  if (!torrent_) {
    disconnect("No such torrent", true);
    return;
  }
  send_handshake_for(torrent_);
  set_protocol_step(kStepAwaitAnswer);
}

bool PeerWireConnection::on_handshake_answer() {
  if (consumable() < kHandshakeLength) return false;
  uint8_t record[kHandshakeLength];
  read_into(record, sizeof record);
  if (memcmp(record, kClassicHeader, kClassicHeaderLength) != 0 || memcmp(record + 28, torrent_->key(), 20) != 0) {
    disconnect("Invalid header", true);
    return true;
  }
  memcpy(claimed_id_, record + 48, 20);
  client_name_ = "Sync";
  begin_messages();
  return true;
}

void PeerWireConnection::begin_messages() {
  handshake_completed = true;
  last_activity = seconds_clock();
  if (state() == kTcpClosed || closing_) return;
  configure_rates();
  send_extension_handshake();
  send_bitfield();
  if (transport == kTransportTcp) set_nodelay(false);
  set_protocol_step(kStepLength);
}
