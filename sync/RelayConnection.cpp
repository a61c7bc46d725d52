// Relay connections and their channels (see RelayConnection.h).
#include "sync/RelayConnection.h"

#include <algorithm>
#include <memory>

#include "foundation/Random.h"
#include "foundation/qvlog.h"
#include "net/BandwidthChannel.h"
#include "net/network.h"
#include "runtime/UsageCounters.h"
#include "runtime/settings.h"
#include "sync/IncomingPeerConnectionMessage.h"
#include "sync/SyncTcpReq.h"
#include "transfer/PeerWireConnection.h"

using namespace relay_record;

namespace {

constexpr uint32_t kLogMask = 0x4000;

// Every live relay connection, one per relay server address, guarded by the
// network lock; never destroyed, as the network thread may outlive statics.
std::vector<RelayConnection*>& live_relays() {
  static auto* all = new std::vector<RelayConnection*>;
  return *all;
}

void forget(RelayConnection* relay) {
  std::vector<RelayConnection*>& all = live_relays();
  all.erase(std::remove(all.begin(), all.end(), relay), all.end());
}

// A request to a device names the device; the relay server the address.
bool open_relayed(TcpSocket* socket, const SockAddr& address) {
  auto* request = dynamic_cast<SyncTcpReq*>(socket);
  if (!request || request->remote_id().IsZero()) return false;
  return RelayConnection::OpenChannel(address, request->remote_id(), socket);
}

}  // namespace

// ---------------------------------------------------------------------------
// RelayedSocket

RelayedSocket::RelayedSocket(RelayConnection* relay, TcpSocket* carried, const PeerID& far_end, uint32_t channel_id)
    : CarriedChannel(relay, carried, channel_id, far_end) {}

RelayConnection* RelayedSocket::relay() const { return static_cast<RelayConnection*>(carrier()); }

// ---------------------------------------------------------------------------
// RelayConnection

RelayConnection::Marks RelayConnection::SendMarks(int64_t rate) {
  return {std::max<int64_t>(32768, std::min<int64_t>(rate / 4, 524288)),
          std::max<int64_t>(65536, std::min<int64_t>(rate / 2, 1048576))};
}

RelayConnection::RelayConnection() : ChannelCarrier(this) {
  set_idle_countdown(kIdleSeconds);
  if (BandwidthChannel* peers = global_bandwidth_channels().peers) rate().add_channel(peers);
}

void RelayConnection::SetTrafficKind(const SockAddr& relay) {
  // Relayed traffic is shared with the peer connections and, like theirs,
  // Internet traffic under the limits; a relay server on the local network
  // carries local traffic, limited only as local peers are.
  if (relay.is_lan()) {
    rate().flags &= static_cast<uint8_t>(~kRateWideArea);
    set_options(g_settings.rate_limit_local_peers ? (options() | kTcpRateLimited) : (options() & ~kTcpRateLimited));
  } else {
    rate().flags |= kRateWideArea;
    set_options(options() | kTcpRateLimited);
  }
}

RelayConnection::~RelayConnection() {
  NetworkLock lock;
  log_debug(kLogMask, "Relay: connection destroyed");
  forget(this);
  ended_ = true;
  channels_.ReleaseAll();
}

RelayConnection* RelayConnection::Get(const SockAddr& relay) {
  qv_assert(network_lock_held());
  for (RelayConnection* r : live_relays())
    if (!r->ended_ && r->target() == relay) return r;
  auto* r = new RelayConnection();
  r->SetTrafficKind(relay);
  live_relays().push_back(r);
  log_debug(kLogMask, "Relay: created relay[%A] connection", &relay);
  // The register record goes first; like every record written before the
  // connection is up, it waits in the send buffer.
  r->SendControl(kRegister, PeerID::Own().data(), 0);
  r->Connect(relay, kTransportTcp);
  return r;
}

bool RelayConnection::OpenChannel(const SockAddr& relay, const PeerID& far_end, TcpSocket* carried) {
  qv_assert(network_lock_held());
  RelayConnection* r = Get(relay);
  return r && r->AddChannel(carried, far_end);
}

TransportCalls RelayConnection::Transport() {
  TransportCalls calls;
  calls.connect = open_relayed;
  return calls;
}

size_t RelayConnection::LiveCount() {
  NetworkLock lock;
  return live_relays().size();
}

RelayedSocket* RelayConnection::FindChannel(const uint8_t peer[20], uint32_t channel_id) const {
  for (CarriedChannel* c : channels_.all()) {
    auto* relayed = static_cast<RelayedSocket*>(c);
    if (relayed->channel_id() == channel_id && memcmp(relayed->far_end().data(), peer, PeerID::kSize) == 0)
      return relayed;
  }
  return nullptr;
}

void RelayConnection::SendControl(uint8_t type, const uint8_t peer[20], uint32_t channel_id) {
  qv_assert(network_lock_held());
  if (ended_ || state() == kTcpClosed) return;
  uint8_t header[kHeaderSize];
  WriteHeader(header, type, peer, channel_id, 0);
  Send(header, sizeof header);
}

void RelayConnection::SendChannelClose(const CarriedChannel& channel) {
  SendControl(kClose, channel.far_end().data(), channel.channel_id());
}

bool RelayConnection::AddChannel(TcpSocket* carried, const PeerID& far_end) {
  if (ended_ || state() == kTcpClosed || state() == kTcpRemoteClosed) return false;
  // Ids are drawn at random; one this connection already carries to the
  // same device is drawn again, so that two channels' records never mix.
  uint32_t id;
  do {
    id = random_u32();
  } while (FindChannel(far_end.data(), id));
  auto* channel = new RelayedSocket(this, carried, far_end, id);
  carried->set_connecting_carrier(std::unique_ptr<VirtualSocket>(channel));
  channels_.Add(channel);
  SendControl(kConnect, far_end.data(), id);
  return true;
}

void RelayConnection::AcceptChannel(const PeerID& far_end, uint32_t channel_id) {
  // A channel this connection still carries would mix two channels'
  // records: the connect is dropped unanswered.
  if (FindChannel(far_end.data(), channel_id)) {
    log_debug(kLogMask, "Relay[%p]: channel %08X is in use, dropping its connect", this, channel_id);
    return;
  }
  // Each channel makes a connection object here, and the server opens them
  // at will: beyond the cap the answer is close.
  if (open_channel_count() >= kMaxChannels) {
    log_debug(kLogMask, "Relay[%p]: channel limit reached, refusing channel %08X", this, channel_id);
    SendControl(kClose, far_end.data(), channel_id);
    return;
  }
  auto* connection = new PeerWireConnection(kTransportRelay);
  auto* channel = new RelayedSocket(this, connection, far_end, channel_id);
  connection->attach_carrier(std::unique_ptr<VirtualSocket>(channel), kSockRelayed);
  channels_.Add(channel);
  // The channel carries the peer wire or requests, each under the
  // encryption of its own handshake.
  static const AcceptedChannelRoutes kRoutes = {&SyncTcpReq::TakeOverChannel, &post_incoming_lookup};
  connection->accept_incoming(target(), kRoutes);
  SendControl(kAccept, far_end.data(), channel_id);
}

void RelayConnection::Dispatch() {
  const uint8_t type = reader_.type();
  const uint8_t* peer = reader_.peer();
  const uint32_t channel_id = reader_.channel();
  if (type == kConnect) {
    AcceptChannel(PeerID(peer), channel_id);
    return;
  }
  RelayedSocket* channel = FindChannel(peer, channel_id);
  if (!channel) {
    // The server frees what no channel here answers to.
    if (type != kClose) SendControl(kClose, peer, channel_id);
    return;
  }
  switch (type) {
    case kAccept: ChannelSet::Accepted(channel); break;
    case kClose: ChannelSet::Closed(channel); break;
    case kData: ChannelSet::Received(channel, reader_.payload(), reader_.payload_size(), true); break;
    default: break;
  }
}

bool RelayConnection::ProcessData() {
  if (state() == kTcpClosed) return false;
  bool progress = false;
  while (!ended_ && !error() && consumable() > 0) {
    // A channel that holds back its reading holds back the relay: it reads
    // on when the channel does (ReceiveResumed) or goes.
    if (channels_.Backlogged(kChannelBacklog)) {
      pause_receiving(true);
      return progress;
    }
    pause_receiving(false);
    size_t n = static_cast<size_t>(std::min<uint64_t>(consumable(), sizeof staging_));
    read_into(staging_, n);
    usage_count(UsageCounter::kRelay, n);
    progress = true;
    size_t at = 0;
    while (at < n) {
      size_t used = 0;
      LengthRecordReader::Result r = reader_.Take(staging_ + at, n - at, &used);
      at += used;
      if (r == LengthRecordReader::kNeedMore) break;
      if (r == LengthRecordReader::kBad) {
        assert_failed(__FILE__, __LINE__);
        log_error("Relay[%p]: malformed record header from %A, closing", this, &target());
        End();
        return true;
      }
      Dispatch();
      if (ended_ || state() == kTcpClosed) return true;
      SendFromChannels();
    }
  }
  if (!ended_ && (error() || state() == kTcpRemoteClosed)) {
    End();
    return true;
  }
  return progress;
}

void RelayConnection::on_send_activity() {
  set_idle_countdown(kIdleSeconds);
  SendFromChannels();
}

void RelayConnection::on_receive_activity() { set_idle_countdown(kIdleSeconds); }

void RelayConnection::SendFromChannels() {
  qv_assert(network_lock_held());
  // Records written before the connection is up wait in the send buffer;
  // data follows them.
  if (sending_ || ended_ || state() != kTcpConnected || pending_send_size()) return;
  const Marks marks = SendMarks(rate().send_rate_fast);
  if (static_cast<int64_t>(send_queued()) > marks.low) return;
  sending_ = true;
  // A channel still waiting for its accept, or closed by the far end, sends
  // nothing.
  static constexpr ChannelSet::DataRecords kShape = {kHeaderSize, kMaxPayload, true};
  channels_.SendData(
      *this, marks.high, kShape,
      [](uint8_t* out, const CarriedChannel& c, size_t payload) {
        WriteHeader(out, kData, c.far_end().data(), c.channel_id(), payload);
      },
      [](size_t bytes) { usage_count(UsageCounter::kRelay, bytes); });
  sending_ = false;
}

void RelayConnection::End() {
  if (ended_) return;
  ended_ = true;
  // The next channel to this server makes a new connection.
  forget(this);
  channels_.ReleaseAll();
  disconnect();
}
