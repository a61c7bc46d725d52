// The peer wire fixture with the tunnel as carrier (see tunnel_wire_support.h).
#include "tests/sync/tunnel_wire_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include "net/kevhandler.h"
#include "net/network.h"
#include "platform/SocketOps.h"

// Builds a tunnel on one end of a new socket pair and hands the other end out through `far` for
// the test to play, so the caller owns that descriptor and must close it. The tunnel transport is
// registered before the connection is made.
TunnelConnection* OpenTunnelOnSocketPair(TunnelConnectionCallback* owner, std::shared_ptr<FolderKey> key,
                                         const PeerID& opener, const PeerID& remote, int* far) {
  int fds[2];
  EXPECT_EQ(os_socketpair(fds), 0);
  NetworkLock lock;
  network_count_descriptor(1);
  auto* request = new TcpSocket;
  request->set_detection_mode(DETECT_UNKNOWN);
  request->attach(fds[0]);
  *far = fds[1];
  // Tunnelled connections find their channel as the daemon's wiring lets them.
  transport_register(kTransportTunnel, TunnelConnection::Transport());
  return new TunnelConnection(*request, owner, std::move(key), opener, remote);
}

namespace wiretest {

namespace {

class NoOwner : public TunnelConnectionCallback {
 public:
  void OnTunnelClosed(TunnelConnection*) override {}
};
NoOwner g_no_owner;

// Record layout: two-byte big-endian total length counting the 8-byte header, a byte 1, the type,
// the four-byte channel, then the payload. A 3-byte payload gives total 11, so the first bytes are
// 0x00 0x0B.
std::string record_of(uint8_t type, uint32_t channel, const std::string& payload) {
  size_t total = 8 + payload.size();
  std::string r;
  r += static_cast<char>(total >> 8);
  r += static_cast<char>(total & 0xFF);
  r += static_cast<char>(1);
  r += static_cast<char>(type);
  r += U32(channel);
  return r + payload;
}

}  // namespace

TunnelRemote::~TunnelRemote() = default;

void TunnelRemote::Send(const std::string& bytes) {
  std::string out;
  // Data goes out as type 3 records of at most 1400 bytes each, all in one SendAll. For example,
  // 3000 bytes become records of 1400, 1400 and 200.
  for (size_t at = 0; at < bytes.size(); at += 1400) out += record_of(3, channel_, bytes.substr(at, 1400));
  SendAll(fd_, out);
}

void TunnelRemote::Control(uint8_t type) { SendAll(fd_, record_of(type, channel_, "")); }

// Drains the socket without waiting, then consumes only whole records. A partial record stays in
// raw_ until a later Pump.
void TunnelRemote::Pump() {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    raw_.append(buf, static_cast<size_t>(n));
  }
  while (raw_.size() >= 8) {
    const size_t total = static_cast<uint8_t>(raw_[0]) << 8 | static_cast<uint8_t>(raw_[1]);
    // A length below the header size stops parsing, and those bytes stay in raw_.
    if (total < 8 || raw_.size() < total) break;
    const uint8_t type = static_cast<uint8_t>(raw_[3]);
    uint32_t ch = 0;
    for (int i = 4; i < 8; i++) ch = ch << 8 | static_cast<uint8_t>(raw_[static_cast<size_t>(i)]);
    if (type == 3) {
      // Data for any other channel is dropped. Control records are counted whatever their channel.
      if (ch == channel_) in.append(raw_, 8, total - 8);
    } else {
      controls[type]++;
      if (type == 1) opened = ch;
      if (type == 4 && ch == channel_) closed = true;
    }
    raw_.erase(0, total);
  }
}

// ---------------------------------------------------------------------------
// Fixture

void TunnelWireTest::SetUp() {
  PeerWireTest::SetUp();
  // The incoming look-up finds device records by the 20 bytes of the peer id, as Record stored
  // them.
  folder_ = std::make_unique<LookUpFolder>(key_, [this](const PeerID& id) -> std::shared_ptr<SyncPeer> {
    auto it = records_.find(std::string(reinterpret_cast<const char*>(id.data()), 20));
    return it == records_.end() ? nullptr : std::static_pointer_cast<SyncPeer>(it->second);
  });
}

// The base teardown runs first. Then the far end is closed, and the folder leaves the running
// folders last.
void TunnelWireTest::TearDown() {
  PeerWireTest::TearDown();
  if (tunnel_far_ >= 0) close(tunnel_far_);
  folder_.reset();
}

std::shared_ptr<WirePeer> TunnelWireTest::MakeRecord(const uint8_t id[20]) {
  return std::make_shared<SyncPeer>(PeerID(id), 0);
}

void TunnelWireTest::EndCarriers() {
  // Detaches only while the tunnel is still found under its own id as this same object.
  if (tunnel_ && TunnelConnection::FindById(tunnel_->id()) == tunnel_) tunnel_->Detach();
}

TunnelConnection* TunnelWireTest::OpenTunnel(std::shared_ptr<FolderKey> key, const PeerID& remote_id,
                                             bool opened_here) {
  tunnel_ =
      OpenTunnelOnSocketPair(&g_no_owner, std::move(key), opened_here ? Own() : remote_id, remote_id, &tunnel_far_);
  return tunnel_;
}

std::unique_ptr<TunnelRemote> TunnelWireTest::OpenChannelFromFar(uint32_t channel) {
  auto remote = std::make_unique<TunnelRemote>(tunnel_far_, channel);
  // The accept count is taken before the open is sent, so the wait below sees the accept that
  // answers this open.
  const int accepts = remote->controls[2];
  remote->Control(1);
  EXPECT_TRUE(Run([&] { return remote->controls[2] > accepts; }));
  NetworkLock lock;
  // Every peer wire connection carried on this channel is tracked. The last one found becomes
  // last_channel_.
  for (size_t i = 0; i < socket_table_size(); i++) {
    auto* c = dynamic_cast<PeerWireConnection*>(socket_table_at(i));
    auto* channel_socket = c ? dynamic_cast<TunnelledSocket*>(c->carrier()) : nullptr;
    if (channel_socket && channel_socket->channel_id() == channel) {
      Track(c);
      last_channel_ = c;
    }
  }
  return remote;
}

PeerWireConnection* TunnelWireTest::ConnectTunnelled(TorrentFile* t, std::unique_ptr<TunnelRemote>* remote,
                                                     std::shared_ptr<WirePeer> record) {
  *remote = std::make_unique<TunnelRemote>(tunnel_far_, 0);
  PeerWireConnection* c;
  {
    NetworkLock lock;
    c = new PeerWireConnection(kTransportTunnel);
    c->AttachToTorrent(t);
    c->SetPeer(record ? record : Record(0xB2));
    SockAddr to = SockAddr::from_ip4(0x7F000001, 1);
    // The scope of the address carries the tunnel's id.
    to.scope = tunnel_->id();
    c->Connect(to, nullptr);
  }
  Track(c);
  // Waits for the tunnel's open, takes its channel, and then accepts it.
  EXPECT_TRUE(Run([&] { return (*remote)->opened != 0; }));
  (*remote)->set_channel((*remote)->opened);
  (*remote)->Control(2);
  // Waits for the 68-byte handshake or for the channel to close.
  EXPECT_TRUE(Run([&] { return (*remote)->in.size() >= 68 || (*remote)->closed; }));
  return c;
}

}  // namespace wiretest
