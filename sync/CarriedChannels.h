// The channels of a connection that carries other connections (a tunnel, a
// relay connection): each channel is a CarriedChannel standing in for the
// descriptor of the connection it carries. What every carrier does with its
// channels alike is here: the channel itself (its close, its sending and
// reading, what it reports of the carrier), the list and its counts, the
// back-pressure check, a channel's accept, close and data handed to its
// connection, the data records gathered from what the channels queued, and
// the end of them all. The record formats and the control records stay
// with each carrier (ChannelCarrier). Everything here runs on the network
// thread or under the network lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/TcpSocket.h"
#include "net/VirtualSocket.h"
#include "net/network.h"
#include "sync/PeerID.h"

class ChannelCarrier;
class ChannelSet;

// One channel, owned by the connection it carries. When it goes it tells
// the far end (unless that closed it first) and leaves its carrier.
class CarriedChannel : public VirtualSocket {
 public:
  // `far_end` names the device at the channel's other end where the carrier
  // joins several (a relay server); zero otherwise.
  CarriedChannel(ChannelCarrier* carrier, TcpSocket* carried, uint32_t channel_id, const PeerID& far_end = PeerID())
      : VirtualSocket(carried), channel_id_(channel_id), far_end_(far_end), carrier_(carrier) {}
  ~CarriedChannel() override;

  uint32_t channel_id() const { return channel_id_; }
  const PeerID& far_end() const { return far_end_; }
  bool remote_closed() const { return remote_closed_; }
  void set_remote_closed() { remote_closed_ = true; }
  // The carrying connection; null once it let the channel go.
  ChannelCarrier* carrier() const { return carrier_; }

  void SendPending() override;
  void ReceiveResumed() override;
  // The carrier's far address (the any address once the carrier is gone).
  SockAddr GetRemoteAddr() const override;
  // The transport under the carrier.
  const char* GetTransportName() const override;
  // What the carrier authenticated, when it authenticates its channels.
  std::shared_ptr<FolderKey> GetFolderKey() const override;
  bool GetRemotePeerId(uint8_t out[20]) const override;
  Vector<uint8_t> GetRemoteUserId() const override;
  EncryptHandler* GetEncryptHandler() const override;

 private:
  friend class ChannelSet;
  uint32_t channel_id_;
  PeerID far_end_;
  bool remote_closed_ = false;
  ChannelCarrier* carrier_;
};

class ChannelSet {
 public:
  // How a carrier cuts data records: its header size, the payload bytes a
  // record takes at most, and whether a channel waits for the far end's
  // accept before it sends (a relay server drops data for a channel it has
  // not joined yet).
  struct DataRecords {
    size_t header_size;
    size_t max_payload;
    bool after_accept;
  };
  // Bytes gathered into one block, so that one write covers many records.
  static constexpr size_t kSendBlock = 65536;

  const std::vector<CarriedChannel*>& all() const { return channels_; }
  size_t size() const { return channels_.size(); }
  void Add(CarriedChannel* channel) { channels_.push_back(channel); }
  void Remove(CarriedChannel* channel);
  // Channels the far end has not closed.
  size_t open_count() const;
  // A channel stopped reading (back-pressure) with `limit` bytes or more
  // queued: the carrier stops reading too.
  bool Backlogged(uint64_t limit) const;

  // The far end accepted, closed, or sent bytes for the channel.
  static void Accepted(CarriedChannel* channel);
  static void Closed(CarriedChannel* channel);
  static void Received(CarriedChannel* channel, const uint8_t* bytes, size_t length, bool from_network);
  // The same for unencrypted bytes gathered into a pool buffer, which the
  // channel's queue takes over (or the pool gets back).
  static void ReceivedBuffer(CarriedChannel* channel, IoBuffer* buffer);

  // Writes data records of what the channels queued onto `carrier` while its
  // send queue is below `high`: passes over the channels, up to
  // max_payload bytes of each per pass, into blocks of kSendBlock bytes.
  // `write_header(out, channel, payload)` writes a record header; `count`
  // hears each block's size. True when something was written.
  template <class WriteHeader, class Count>
  bool SendData(TcpSocket& carrier, int64_t high, const DataRecords& shape, WriteHeader write_header,
                Count count) const;

  // Every channel is detached, closed and its connection told; the list is
  // left empty.
  void ReleaseAll();

 private:
  // One block's worth of records; 0 when no channel has anything to send.
  template <class WriteHeader>
  size_t FillBlock(uint8_t*& block, const DataRecords& shape, WriteHeader& write_header) const;
  // The channel's connection when it has bytes to send now, else null.
  static TcpSocket* Sender(const CarriedChannel* channel, bool after_accept);

  std::vector<CarriedChannel*> channels_;
};

// A connection that carries channels: what its channels ask of it. The
// connection is `socket`; its channels are `channels_`.
class ChannelCarrier {
 public:
  explicit ChannelCarrier(TcpSocket* socket) : socket_(socket) {}
  ChannelCarrier(const ChannelCarrier&) = delete;
  ChannelCarrier& operator=(const ChannelCarrier&) = delete;

  TcpSocket& carrier_socket() const { return *socket_; }
  // Moves what the channels have queued into data records.
  virtual void SendFromChannels() = 0;
  // Tells the far end that the channel closed.
  virtual void SendChannelClose(const CarriedChannel& channel) = 0;
  // The address reported as a channel's peer.
  virtual SockAddr ChannelPeerAddr() const = 0;
  // What the carrier authenticated for connections that have no handshake
  // of their own; nothing by default.
  virtual std::shared_ptr<FolderKey> ChannelFolderKey() const { return nullptr; }
  virtual bool ChannelRemotePeerId(uint8_t[20]) const { return false; }
  virtual Vector<uint8_t> ChannelRemoteUserId() const { return Vector<uint8_t>(); }
  virtual EncryptHandler* ChannelEncryptHandler() const { return nullptr; }

 protected:
  ~ChannelCarrier() = default;
  ChannelSet channels_;

 private:
  friend class CarriedChannel;
  TcpSocket* socket_;
};

template <class WriteHeader>
size_t ChannelSet::FillBlock(uint8_t*& block, const DataRecords& shape, WriteHeader& write_header) const {
  size_t used = 0;
  bool more = true;
  while (more && used + shape.header_size < kSendBlock) {
    more = false;
    for (size_t i = 0; i < channels_.size() && used + shape.header_size < kSendBlock; i++) {
      TcpSocket* carried = Sender(channels_[i], shape.after_accept);
      if (!carried) continue;
      if (!block) block = new uint8_t[kSendBlock];
      size_t room = kSendBlock - used - shape.header_size;
      if (room > shape.max_payload) room = shape.max_payload;
      size_t k = carried->copy_send_queue(block + used + shape.header_size, room);
      if (!k) continue;
      write_header(block + used, *channels_[i], k);
      used += shape.header_size + k;
      more = true;
    }
  }
  return used;
}

template <class WriteHeader, class Count>
bool ChannelSet::SendData(TcpSocket& carrier, int64_t high, const DataRecords& shape, WriteHeader write_header,
                          Count count) const {
  bool wrote = false;
  while (static_cast<int64_t>(carrier.send_queued()) < high && !channels_.empty()) {
    uint8_t* block = nullptr;
    size_t used = FillBlock(block, shape, write_header);
    if (!used) {
      delete[] block;
      break;
    }
    carrier.write_buffer(block, used, false);
    count(used);
    wrote = true;
  }
  if (wrote) {
    carrier.mark_dirty();
    network_request_turn();
  }
  return wrote;
}
