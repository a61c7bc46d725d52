// The peer wire fixture with the tunnel as carrier: a tunnel on a socket
// pair whose far end the test plays record by record, channels that far end
// opens (accepted here as the product accepts them: request channels, or
// the peer wire whose handshake the sync thread looks up), outgoing
// connections through the tunnel, and the fixture's folder among the running
// folders, answering the look-up with the device records the test made.
#pragma once

#include <memory>
#include <string>

#include "sync/PeerID.h"
#include "sync/SyncPeer.h"
#include "sync/TunnelConnection.h"
#include "tests/sync/lookup_folder.h"
#include "tests/transfer/peer_wire_support.h"

// A tunnel on a socket pair: this device's end is a tunnel of `key` between
// `opener` (who sent "tunnel_connect") and the device `remote`; the far
// end's descriptor goes to `far`.
TunnelConnection* OpenTunnelOnSocketPair(TunnelConnectionCallback* owner, std::shared_ptr<FolderKey> key,
                                         const PeerID& opener, const PeerID& remote, int* far);

namespace wiretest {

// Plays the far end of a tunnel: records on one end of a socket pair.
class TunnelRemote : public Remote {
 public:
  TunnelRemote(int fd, uint32_t channel) : fd_(fd), channel_(channel) {}
  ~TunnelRemote() override;
  void Send(const std::string& bytes) override;
  void Pump() override;
  // A control record (1 open, 2 accept, 4 close) for the channel.
  void Control(uint8_t type);
  void set_channel(uint32_t c) { channel_ = c; }
  uint32_t channel() const { return channel_; }
  // Records of other types the tunnel sent, by type.
  std::map<int, int> controls;
  // The channel the tunnel opened last (an open record's id).
  uint32_t opened = 0;

 private:
  int fd_;
  uint32_t channel_;
  std::string raw_;
};

class TunnelWireTest : public PeerWireTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The folder's records of devices.
  std::shared_ptr<WirePeer> MakeRecord(const uint8_t id[20]) override;
  void EndCarriers() override;

  PeerID Own() const { return PeerID(own_.data()); }
  PeerID RemoteId() const { return PeerID(remote_id_.data()); }
  // A tunnel whose far end the test plays: folder `key`, remote device
  // `remote_id`.
  TunnelConnection* OpenTunnel(std::shared_ptr<FolderKey> key, const PeerID& remote_id, bool opened_here = true);
  // The far end opens a channel of the tunnel; the remote of that channel.
  std::unique_ptr<TunnelRemote> OpenChannelFromFar(uint32_t channel);
  // An outgoing connection of the transfer through the tunnel; the far end
  // accepts the channel.
  PeerWireConnection* ConnectTunnelled(TorrentFile* t, std::unique_ptr<TunnelRemote>* remote,
                                       std::shared_ptr<WirePeer> record = nullptr);

  TunnelConnection* tunnel_ = nullptr;
  int tunnel_far_ = -1;
  // The folder of the fixture's key among the running folders.
  std::unique_ptr<LookUpFolder> folder_;
};

}  // namespace wiretest
