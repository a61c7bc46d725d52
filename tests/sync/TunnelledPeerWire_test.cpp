// The peer wire through its carrier in the product: channels of a tunnel.
// Handshakes both ways (an outgoing connection through the tunnel, a channel
// the far end opens, whose handshake the sync thread looks up among the
// running folders), and two seeds at both ends of one tunnel that let go of
// each other right after their bitfields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/network.h"
#include "platform/SocketOps.h"
#include "tests/common/log_capture.h"
#include "tests/sync/tunnel_wire_support.h"
#include "transfer/PeerWireConnection.h"

using namespace wiretest;

namespace {

constexpr uint64_t kPiece = 16384;

class TunnelledWire : public TunnelWireTest {};

}  // namespace

TEST_F(TunnelledWire, HandshakesBothWaysAcceptAnyReservedBytesAndRefuseAnotherProtocol) {
  TorrentFile* t = Seeding(Bytes(3 * kPiece, 1), kPiece);
  OpenTunnel(key_, RemoteId());
  Record(remote_id_.data()[19]);
  std::string wrong_name = Handshake(t->key(), remote_id_.data());
  wrong_name[19] = 'X';
  struct Case {
    const char* name;
    int way;             // 1 outgoing in a tunnel, 2 incoming in a tunnel
    std::string answer;  // what the remote sends (empty: the right handshake)
    const char* reason;  // null: the messages flow
  };
  const Case cases[] = {
      {"outgoing in a tunnel, reserved bytes all zero", 1, "", nullptr},
      {"outgoing in a tunnel, another protocol name", 1, wrong_name, "Invalid header"},
      {"incoming in a tunnel, reserved bytes all zero", 2, "", nullptr},
      {"incoming in a tunnel, another protocol name", 2, wrong_name, "Bad identification string"},
  };
  uint32_t channel = 700;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    const std::string first = k.answer.empty() ? Handshake(t->key(), remote_id_.data()) : k.answer;
    std::unique_ptr<TunnelRemote> tunnelled;
    Remote* remote;
    PeerWireConnection* c = nullptr;
    if (k.way == 1) {
      c = ConnectTunnelled(t, &tunnelled);
      remote = tunnelled.get();
    } else {
      tunnelled = OpenChannelFromFar(++channel);
      remote = tunnelled.get();
      c = last_channel_;
    }
    PlayHandshake(t, c, remote, k.way == 2, first, k.reason, log);
  }
}

TEST_F(TunnelledWire, TwoSeedsDisconnectEachOtherRightAfterTheBitfields) {
  // Both ends of one tunnel live here, and both connections serve the same
  // seeding transfer: each sees the other's "have all" and lets go.
  TorrentFile* t = Seeding(Bytes(3 * kPiece, 9), kPiece);
  int fds[2];
  ASSERT_EQ(os_socketpair(fds), 0);
  TunnelConnection* near;
  {
    NetworkLock lock;
    network_count_descriptor(2);
    auto* a = new TcpSocket;
    a->set_detection_mode(DETECT_UNKNOWN);
    a->attach(fds[0]);
    auto* b = new TcpSocket;
    b->set_detection_mode(DETECT_UNKNOWN);
    b->attach(fds[1]);
    // The far tunnel has proved this device's own id.
    transport_register(kTransportTunnel, TunnelConnection::Transport());
    near = new TunnelConnection(*a, nullptr, key_, Own(), Own());
    tunnel_ = new TunnelConnection(*b, nullptr, key_, Own(), Own());
  }
  Record(own_.data()[19]);
  LogCapture log;
  PeerWireConnection* c;
  {
    NetworkLock lock;
    c = new PeerWireConnection(kTransportTunnel);
    c->AttachToTorrent(t);
    c->SetPeer(Record(0xB2));
    SockAddr to = SockAddr::from_ip4(0x7F000001, 1);
    to.scope = near->id();
    c->Connect(to, nullptr);
  }
  Track(c);
  EXPECT_TRUE(Run([&] { return log.Count(Reason("Is seed")) == 2; }));
  EXPECT_EQ(log.Count("disconnect - reason"), 2);
  NetworkLock lock;
  near->Detach();
}
