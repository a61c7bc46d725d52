// The channels of a connection that carries other connections (a tunnel, a
// relay connection): each channel is a CarriedChannel standing in for the
// descriptor of the connection it carries. What every carrier does with its
// channels alike is here: the list and its counts, the back-pressure check,
// a channel's accept, close and data handed to its connection, the data
// records gathered from what the channels queued, and the end of them all.
// The record formats and the control records stay with each carrier.
// Everything here runs on the network thread or under the network lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/TcpSocket.h"
#include "net/VirtualSocket.h"
#include "net/network.h"

class CarriedChannel : public VirtualSocket {
 public:
  CarriedChannel(TcpSocket* carrier, TcpSocket* carried, uint32_t channel_id)
      : VirtualSocket(carried), channel_id_(channel_id), carrier_(carrier) {}

  uint32_t channel_id() const { return channel_id_; }
  bool remote_closed() const { return remote_closed_; }
  void set_remote_closed() { remote_closed_ = true; }
  // The carrying connection; null once it let the channel go.
  TcpSocket* carrier() const { return carrier_; }

 private:
  friend class ChannelSet;
  uint32_t channel_id_;
  bool remote_closed_ = false;
  TcpSocket* carrier_;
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
