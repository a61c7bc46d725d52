// Tunnel connections and their channels (see TunnelConnection.h).
#include "sync/TunnelConnection.h"

#include <algorithm>
#include <cstring>

#include "crypto/FolderKey.h"
#include "foundation/Clock.h"
#include "foundation/Random.h"
#include "foundation/qvlog.h"
#include "net/BandwidthChannel.h"
#include "net/network.h"
#include "runtime/UsageCounters.h"
#include "runtime/settings.h"
#include "sync/IncomingPeerConnectionMessage.h"
#include "sync/SyncTcpReq.h"
#include "transfer/PeerWireConnection.h"

using namespace tunnel_record;

namespace {

// Every live tunnel, guarded by the network lock; never destroyed, as the
// network thread may outlive statics.
std::vector<TunnelConnection*>& live_tunnels() {
  static auto* all = new std::vector<TunnelConnection*>;
  return *all;
}

uint32_t g_last_tunnel_id = 0;

bool open_channel(TcpSocket* socket, const SockAddr& address) {
  TunnelConnection* t = TunnelConnection::FindById(address.scope);
  return t && t->OpenChannel(socket);
}

}  // namespace

// ---------------------------------------------------------------------------
// TunnelledSocket

TunnelledSocket::TunnelledSocket(TunnelConnection* tunnel, TcpSocket* carried, uint32_t channel_id)
    : CarriedChannel(tunnel, carried, channel_id) {}

TunnelConnection* TunnelledSocket::tunnel() const { return static_cast<TunnelConnection*>(carrier()); }

// ---------------------------------------------------------------------------
// TunnelConnection

TunnelConnection::TunnelConnection(TcpSocket& connection, TunnelConnectionCallback* callback,
                                   std::shared_ptr<FolderKey> folder_key, const PeerID& owner_id,
                                   const PeerID& remote_id)
    : ChannelCarrier(this),
      callback_(callback),
      folder_key_(std::move(folder_key)),
      owner_id_(owner_id),
      remote_id_(remote_id),
      last_activity_(seconds_clock()) {
  NetworkLock lock;
  // Whatever followed "tunnel_accept" on the connection is already tunnel
  // records: they come along in the receive queue.
  take_over(connection);
  // The channels' small records (opens, handshakes, requests) must not wait
  // for the far end's delayed acknowledgement of the last one.
  if (transport_kind() == kTransportTcp) set_nodelay(true);
  set_idle_countdown(30);
  if (BandwidthChannel* peers = global_bandwidth_channels().peers) rate().add_channel(peers);
  if (remote().is_lan()) {
    rate().flags &= static_cast<uint8_t>(~kRateWideArea);
    set_options(g_settings.rate_limit_local_peers ? (options() | kTcpRateLimited) : (options() & ~kTcpRateLimited));
  } else {
    rate().flags |= kRateWideArea;
    set_options(options() | kTcpRateLimited);
  }
  // Ids grow for the life of the process; one still in use after the
  // counter wrapped is skipped.
  do {
    ++g_last_tunnel_id;
  } while (g_last_tunnel_id == 0 || FindById(g_last_tunnel_id));
  tunnel_id_ = g_last_tunnel_id;
  live_tunnels().push_back(this);
}

Vector<uint8_t> TunnelConnection::remote_user_id() const {
  EncryptHandler* h = encryption_handler();
  return h ? h->GetRemoteUserId() : Vector<uint8_t>();
}

TunnelConnection::~TunnelConnection() {
  NetworkLock lock;
  std::vector<TunnelConnection*>& all = live_tunnels();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  if (callback_) assert_failed(__FILE__, __LINE__);
  ended_ = true;
  CloseAll();
}

TransportCalls TunnelConnection::Transport() {
  TransportCalls calls;
  calls.connect = open_channel;
  return calls;
}

TunnelConnection* TunnelConnection::FindById(uint32_t id) {
  qv_assert(network_lock_held());
  for (TunnelConnection* t : live_tunnels())
    if (t->tunnel_id_ == id) return t;
  return nullptr;
}

size_t TunnelConnection::LiveCount() {
  NetworkLock lock;
  return live_tunnels().size();
}

SockAddr TunnelConnection::remote() const {
  SockAddr a = get_peer_addr();
  return a == SockAddr::any() ? remote_addr() : a;
}

TunnelledSocket* TunnelConnection::FindChannel(uint32_t channel_id) const {
  for (CarriedChannel* c : channels_.all())
    if (c->channel_id() == channel_id) return static_cast<TunnelledSocket*>(c);
  return nullptr;
}

void TunnelConnection::SendControl(uint8_t type, uint32_t channel_id) {
  qv_assert(network_lock_held());
  if (ended_ || state() == kTcpClosed) return;
  uint8_t header[kHeaderSize];
  WriteHeader(header, type, channel_id, 0);
  write(header, sizeof header);
  CountDirect(sizeof header);
  last_activity_ = seconds_clock();
  mark_dirty();
  network_request_turn();
}

void TunnelConnection::SendChannelClose(const CarriedChannel& channel) { SendControl(kClose, channel.channel_id()); }

bool TunnelConnection::ChannelRemotePeerId(uint8_t out[20]) const {
  if (remote_id_.IsZero()) return false;
  memcpy(out, remote_id_.data(), PeerID::kSize);
  return true;
}

bool TunnelConnection::OpenChannel(TcpSocket* carried) {
  qv_assert(network_lock_held());
  if (ended_ || state() == kTcpClosed || state() == kTcpRemoteClosed) return false;
  // Ids are drawn at random; one this tunnel already carries is drawn again,
  // so that the records of two channels never mix.
  uint32_t id;
  do {
    id = random_u32();
  } while (id == 0 || FindChannel(id));
  auto* channel = new TunnelledSocket(this, carried, id);
  carried->set_connecting_carrier(std::unique_ptr<VirtualSocket>(channel));
  channels_.Add(channel);
  SendControl(kOpen, id);
  return true;
}

void TunnelConnection::AcceptChannel(uint32_t channel_id) {
  // An id this tunnel still carries would mix two channels' records, and a
  // close would end the channel that has it: the open is dropped unanswered.
  if (FindChannel(channel_id)) {
    log_debug(0x4000, "Tunnel[%p] id: %u: channel %08X is in use, dropping its open", this, tunnel_id_, channel_id);
    return;
  }
  // A channel the far end closed no longer counts, though its connection
  // may still be finishing here.
  if (open_channel_count() >= kMaxChannels) {
    // The peer opens channels at will and each one makes a connection
    // object here: beyond the cap the answer is close.
    log_debug(0x4000, "Tunnel[%p] id: %u: channel limit reached, refusing channel %08X", this, tunnel_id_, channel_id);
    SendControl(kClose, channel_id);
    return;
  }
  auto* connection = new PeerWireConnection(kTransportTunnel);
  auto* channel = new TunnelledSocket(this, connection, channel_id);
  connection->attach_carrier(std::unique_ptr<VirtualSocket>(channel), kSockTunnelled);
  // The channel carries the peer wire or requests; the sync thread finds
  // the transfer and the device of a peer wire handshake.
  static const AcceptedChannelRoutes kRoutes = {&SyncTcpReq::TakeOverChannel, &post_incoming_lookup};
  connection->accept_incoming(remote(), kRoutes);
  channels_.Add(channel);
  SendControl(kAccept, channel_id);
}

void TunnelConnection::Dispatch() {
  uint8_t type = reader_.type();
  if (type == kKeepAlive) return;
  if (type == kOpen) {
    AcceptChannel(reader_.channel());
    return;
  }
  if (type < kAccept || type > kClose) return;
  // A record for a channel that does not exist is dropped without an answer.
  TunnelledSocket* channel = FindChannel(reader_.channel());
  if (!channel) return;
  switch (type) {
    case kAccept: ChannelSet::Accepted(channel); break;
    case kClose: ChannelSet::Closed(channel); break;
    case kData: ChannelSet::Received(channel, reader_.payload(), reader_.payload_size(), false); break;
    default: break;
  }
}

bool TunnelConnection::on_data() {
  if (state() == kTcpClosed) return false;
  bool progress = false;
  while (!ended_ && !error() && consumable() > 0) {
    // A channel that holds back its reading holds back the tunnel: it reads
    // on when the channel does (ReceiveResumed) or goes.
    if (ChannelBacklogged()) {
      pause_receiving(true);
      return progress;
    }
    pause_receiving(false);
    size_t n = static_cast<size_t>(std::min<uint64_t>(consumable(), sizeof staging_));
    read_into(staging_, n);
    CountDirect(n);
    progress = true;
    // Data records that follow each other for one channel reach it
    // together, in one buffer: a record holds under 1.5 KB, and each one
    // handed over alone cost a buffer and a pass through the channel's
    // receive path.
    IoBuffer* gathered = nullptr;
    TunnelledSocket* gathered_for = nullptr;
    auto hand_over = [&] {
      if (!gathered) return;
      ChannelSet::ReceivedBuffer(gathered_for, gathered);
      gathered = nullptr;
      SendFromChannels();
    };
    size_t at = 0;
    while (at < n) {
      size_t used = 0;
      TunnelRecordReader::Result r = reader_.Take(staging_ + at, n - at, &used);
      at += used;
      if (r == TunnelRecordReader::kNeedMore) break;
      if (r == TunnelRecordReader::kBad) {
        if (gathered) iobuf_give(gathered);
        assert_failed(__FILE__, __LINE__);
        log_error("Tunnel[%p] id: %u: malformed record header, closing", this, tunnel_id_);
        End();
        return true;
      }
      last_activity_ = seconds_clock();
      if (reader_.type() == kData) {
        // One for a channel that does not exist is dropped, as Dispatch does.
        TunnelledSocket* channel = FindChannel(reader_.channel());
        const size_t size = reader_.payload_size();
        if (!channel || size == 0) continue;
        if (gathered && (gathered_for != channel || gathered->room() < size)) hand_over();
        if (!gathered) {
          // A payload is under 1.5 KB, so one fits.
          gathered = iobuf_take(sizeof staging_);
          gathered_for = channel;
        }
        memcpy(gathered->data + gathered->len, reader_.payload(), size);
        gathered->len += static_cast<uint32_t>(size);
        continue;
      }
      hand_over();
      Dispatch();
      if (ended_ || state() == kTcpClosed) return true;
      SendFromChannels();
    }
    hand_over();
  }
  if (!ended_ && (error() || state() == kTcpRemoteClosed)) {
    End();
    return true;
  }
  return progress;
}

void TunnelConnection::on_send_activity() {
  set_idle_countdown(30);
  SendFromChannels();
}

void TunnelConnection::on_receive_activity() { set_idle_countdown(30); }

void TunnelConnection::CountDirect(size_t bytes) const {
  if (transport_counts_as_direct(transport_kind())) usage_count(UsageCounter::kDirect, bytes);
}

int64_t TunnelConnection::HighMark() {
  int64_t half = rate().send_rate_fast / 2;
  return std::max<int64_t>(65536, std::min<int64_t>(half, 10485760));
}

void TunnelConnection::SendFromChannels() {
  qv_assert(network_lock_held());
  if (sending_ || ended_ || state() == kTcpClosed) return;
  sending_ = true;
  // One block's write is also one pass of the tunnel's cipher.
  static constexpr ChannelSet::DataRecords kShape = {kHeaderSize, kMaxPayload, false};
  channels_.SendData(
      *this, HighMark(), kShape,
      [](uint8_t* out, const CarriedChannel& c, size_t payload) { WriteHeader(out, kData, c.channel_id(), payload); },
      [this](size_t bytes) { CountDirect(bytes); });
  sending_ = false;
}

void TunnelConnection::SendKeepAlive() {
  qv_assert(network_lock_held());
  if (owner_id_ != PeerID::Own()) return;
  if (seconds_clock() - last_activity_ < kKeepAliveSeconds) return;
  SendControl(kKeepAlive, 0);
}

void TunnelConnection::CloseAll() {
  channels_.ReleaseAll();
  if (TunnelConnectionCallback* cb = callback_) {
    callback_ = nullptr;
    cb->OnTunnelClosed(this);
  }
}

void TunnelConnection::End() {
  if (ended_) return;
  ended_ = true;
  CloseAll();
  disconnect();
}

void TunnelConnection::Detach() {
  qv_assert(network_lock_held());
  callback_ = nullptr;
  End();
}
