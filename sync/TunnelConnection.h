// Tunnels: one encrypted connection between two devices of a folder that
// carries any number of channels. The discovery exchange ("tunnel_connect",
// "tunnel_accept") hands its connection to a TunnelConnection; every later
// request channel and peer wire connection between the two devices then
// travels inside it as a channel (a TunnelledSocket standing in for its
// descriptor), covered by the tunnel's encryption. The stream is cut into
// records (TunnelRecord.h). Everything here runs on the network thread or
// under the network lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/TcpSocket.h"
#include "net/Transports.h"
#include "sync/CarriedChannels.h"
#include "sync/PeerID.h"
#include "sync/TunnelRecord.h"

class FolderKey;
class TunnelConnection;

// The owner of a tunnel (its discovery peer) hears of its end, on the
// network thread with the network lock held.
class TunnelConnectionCallback {
 public:
  virtual void OnTunnelClosed(TunnelConnection* tunnel) = 0;

 protected:
  ~TunnelConnectionCallback() = default;
};

// One channel of a tunnel, owned by the connection it carries: a
// CarriedChannel whose connection takes the tunnel's authentication (its
// folder key, the remote device, the user and the encryption handler).
class TunnelledSocket : public CarriedChannel {
 public:
  TunnelledSocket(TunnelConnection* tunnel, TcpSocket* carried, uint32_t channel_id);

  // Null once the tunnel let the channel go.
  TunnelConnection* tunnel() const;
};

class TunnelConnection : public TcpSocket, public ChannelCarrier {
 public:
  // Seconds without a received record or a sent control record after which
  // the opening side sends a keep-alive.
  static constexpr int64_t kKeepAliveSeconds = 21;
  // Open channels one tunnel carries; a peer's open beyond this is answered
  // with close.
  static constexpr size_t kMaxChannels = 256;
  // Bytes a channel that stopped reading (back-pressure) may have queued
  // before the tunnel stops reading too: what the far end sends then waits
  // in its own buffers, as on a connection of its own.
  static constexpr uint64_t kChannelBacklog = 256 * 1024;

  // Takes over the live connection of `connection` (descriptor, queues,
  // handler and state); `connection` is left closed. `owner_id` is the id
  // of the device that opened the tunnel, `remote_id` the far end's.
  TunnelConnection(TcpSocket& connection, TunnelConnectionCallback* callback, std::shared_ptr<FolderKey> folder_key,
                   const PeerID& owner_id, const PeerID& remote_id);
  ~TunnelConnection() override;

  // The live tunnel with this id, or null (network lock held).
  static TunnelConnection* FindById(uint32_t id);
  // The tunnel transport's part in the transport table (registered at
  // start-up): a tunnelled connection gets a channel of the tunnel whose id
  // its address carries in its scope, and none once that tunnel has gone.
  static TransportCalls Transport();
  static size_t LiveCount();

  // Unique in the process and never reused; the first tunnel has id 1.
  uint32_t id() const { return tunnel_id_; }
  const PeerID& owner_id() const { return owner_id_; }
  const PeerID& remote_id() const { return remote_id_; }
  const std::shared_ptr<FolderKey>& folder_key() const { return folder_key_; }
  // The remote user its handshake authenticated (managed folders); empty
  // otherwise.
  Vector<uint8_t> remote_user_id() const;
  // Seconds clock of the last record received or control record sent.
  int64_t last_activity() const { return last_activity_; }
  size_t channel_count() const { return channels_.size(); }
  // Channels the far end has not closed.
  size_t open_channel_count() const { return channels_.open_count(); }
  // The tunnel has ended (error, close, detach): it carries nothing more.
  bool ended() const { return ended_; }
  // The remote address of the carrying connection.
  SockAddr remote() const;

  // The opening side's keep-alive, when it is due.
  void SendKeepAlive();
  // The owner goes away: it hears nothing more, and the tunnel ends.
  void Detach();
  // Opens an outgoing channel for `carried`, which waits in its connecting
  // state until the far end accepts. False once the tunnel has ended.
  bool OpenChannel(TcpSocket* carried);
  // Moves what the channels have queued into data records while the
  // tunnel's own queue is below its high mark.
  void SendFromChannels() override;
  void SendChannelClose(const CarriedChannel& channel) override;
  SockAddr ChannelPeerAddr() const override { return remote(); }
  std::shared_ptr<FolderKey> ChannelFolderKey() const override { return folder_key_; }
  bool ChannelRemotePeerId(uint8_t out[20]) const override;
  Vector<uint8_t> ChannelRemoteUserId() const override { return remote_user_id(); }
  EncryptHandler* ChannelEncryptHandler() const override { return encryption_handler(); }
  // A channel stopped reading with kChannelBacklog bytes or more queued.
  bool ChannelBacklogged() const { return channels_.Backlogged(kChannelBacklog); }

  bool on_data() override;
  void on_send_activity() override;
  // The queue ran empty: the channels fill it again.
  void on_send_ready() override { SendFromChannels(); }
  void on_receive_activity() override;

 private:
  void Dispatch();
  void AcceptChannel(uint32_t channel_id);
  void SendControl(uint8_t type, uint32_t channel_id);
  TunnelledSocket* FindChannel(uint32_t channel_id) const;
  // Every channel closed and detached, then the owner told.
  void CloseAll();
  void End();
  int64_t HighMark();
  // Adds tunnel bytes over TCP or zRT2 to the "direct" usage figure.
  void CountDirect(size_t bytes) const;

  TunnelRecordReader reader_;
  TunnelConnectionCallback* callback_;
  std::shared_ptr<FolderKey> folder_key_;
  PeerID owner_id_;
  PeerID remote_id_;
  int64_t last_activity_;
  uint32_t tunnel_id_;
  bool sending_ = false;
  bool ended_ = false;
  uint8_t staging_[16384];
};
