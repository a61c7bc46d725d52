// Relay connections: when two devices cannot reach each other, both connect
// to the same relay server, which joins their streams. One TCP connection per
// relay server (RelayConnection) carries any number of channels; each channel
// is a RelayedSocket standing in for the descriptor of one connection (the
// request that opens a tunnel, then the tunnel). The carried connection keeps
// its own encryption, so the server sees only the record headers
// (RelayRecord.h) and encrypted bytes. Channels the server opens towards this
// device become incoming peer connections, told apart by their first bytes.
// Everything here runs on the network thread or under the network lock.
#pragma once

#include <cstdint>
#include <vector>

#include "net/SyncSocket.h"
#include "net/Transports.h"
#include "sync/CarriedChannels.h"
#include "sync/PeerID.h"
#include "sync/RelayRecord.h"

class RelayConnection;

// One channel of a relay connection, owned by the connection it carries: a
// CarriedChannel that names the device at its far end. Its peer address is
// the relay server's.
class RelayedSocket : public CarriedChannel {
 public:
  RelayedSocket(RelayConnection* relay, TcpSocket* carried, const PeerID& far_end, uint32_t channel_id);

  // Null once the relay connection let the channel go.
  RelayConnection* relay() const;
};

class RelayConnection : public SyncBaseSocket, public ChannelCarrier {
 public:
  // Channels one relay connection carries; the server may open channels at
  // will, each making a connection object here: beyond this a connect is
  // answered with close.
  static constexpr size_t kMaxChannels = 256;
  static constexpr uint16_t kIdleSeconds = 30;
  // Bytes a channel that stopped reading may have queued before the relay
  // connection stops reading too.
  static constexpr uint64_t kChannelBacklog = 256 * 1024;

  // The send queue's marks for a measured send rate (bytes a second):
  // channels are drained only while the queue is at most `low`, and up to
  // `high`.
  struct Marks {
    int64_t low;
    int64_t high;
  };
  static Marks SendMarks(int64_t rate);

  // The live connection to this relay server, or a new one, connecting
  // (through the configured proxy for an address beyond the local network).
  static RelayConnection* Get(const SockAddr& relay);
  // A channel for `carried` through the relay server to the device
  // `far_end`; the carried connection waits in its connecting state until
  // the far end accepts. False when no connection can carry it.
  static bool OpenChannel(const SockAddr& relay, const PeerID& far_end, TcpSocket* carried);
  // The relay transport's part in the transport table: a request to a device
  // gets a channel to it through the relay server its address names.
  static TransportCalls Transport();
  static size_t LiveCount();

  RelayConnection();
  ~RelayConnection() override;

  size_t channel_count() const { return channels_.size(); }
  // Channels the far end has not closed.
  size_t open_channel_count() const { return channels_.open_count(); }
  bool ended() const { return ended_; }

  // Moves what the channels have queued into data records, within the
  // marks of the measured send rate.
  void SendFromChannels() override;
  void SendChannelClose(const CarriedChannel& channel) override;
  SockAddr ChannelPeerAddr() const override { return target(); }

  bool ProcessData() override;
  // Control records are small and each waits for its answer: they go out
  // at once.
  void on_connect() override { set_nodelay(true); }
  void on_send_activity() override;
  void on_receive_activity() override;
  void on_send_ready() override { SendFromChannels(); }

 private:
  void SetTrafficKind(const SockAddr& relay);
  bool AddChannel(TcpSocket* carried, const PeerID& far_end);
  void AcceptChannel(const PeerID& far_end, uint32_t channel_id);
  void Dispatch();
  void SendControl(uint8_t type, const uint8_t peer[20], uint32_t channel_id);
  RelayedSocket* FindChannel(const uint8_t peer[20], uint32_t channel_id) const;
  void End();

  RelayRecordReader reader_;
  bool sending_ = false;
  bool ended_ = false;
  uint8_t staging_[16384];
};
