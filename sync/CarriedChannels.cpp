// The channels of a carrying connection (see CarriedChannels.h).
#include "sync/CarriedChannels.h"

#include <algorithm>

#include "runtime/NetworkLock.h"

// A null carrier means ReleaseAll already detached the channel, so there is no list to leave and
// no close to send. Reading on the carrier is resumed after removal because Backlogged on this
// channel may have been why the carrier paused.
CarriedChannel::~CarriedChannel() {
  if (!carrier_) return;
  NetworkLock lock;
  if (!remote_closed_) carrier_->SendChannelClose(*this);
  carrier_->channels_.Remove(this);
  // The carrier may have stopped reading for this channel.
  carrier_->carrier_socket().pause_receiving(false);
}

// The carrier gathers queued bytes from all of its channels, not only this one.
void CarriedChannel::SendPending() {
  if (carrier_) carrier_->SendFromChannels();
}

void CarriedChannel::ReceiveResumed() {
  if (carrier_) carrier_->carrier_socket().pause_receiving(false);
}

SockAddr CarriedChannel::GetRemoteAddr() const { return carrier_ ? carrier_->ChannelPeerAddr() : SockAddr::any(); }

const char* CarriedChannel::GetTransportName() const {
  return carrier_ ? transport_name(carrier_->carrier_socket().transport_kind()) : "None";
}

std::shared_ptr<FolderKey> CarriedChannel::GetFolderKey() const {
  return carrier_ ? carrier_->ChannelFolderKey() : nullptr;
}

bool CarriedChannel::GetRemotePeerId(uint8_t out[20]) const { return carrier_ && carrier_->ChannelRemotePeerId(out); }

Vector<uint8_t> CarriedChannel::GetRemoteUserId() const {
  return carrier_ ? carrier_->ChannelRemoteUserId() : Vector<uint8_t>();
}

EncryptHandler* CarriedChannel::GetEncryptHandler() const {
  return carrier_ ? carrier_->ChannelEncryptHandler() : nullptr;
}

// Erase-remove drops every entry for the channel and does nothing when it is absent.
void ChannelSet::Remove(CarriedChannel* channel) {
  channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
}

size_t ChannelSet::open_count() const {
  return static_cast<size_t>(
      std::count_if(channels_.begin(), channels_.end(), [](const CarriedChannel* c) { return !c->remote_closed_; }));
}

// Channels without a connection are skipped. With a 1 MiB limit, one paused channel holding 2 MiB
// received is enough to return true.
bool ChannelSet::Backlogged(uint64_t limit) const {
  for (const CarriedChannel* channel : channels_) {
    const TcpSocket* carried = channel->socket();
    if (carried && carried->receiving_paused() && carried->received_size() >= limit) return true;
  }
  return false;
}

// The connection hears event 0 for an accept and event 1 for a close.
void ChannelSet::Accepted(CarriedChannel* channel) { channel->socket()->on_carrier_event(0); }

void ChannelSet::Closed(CarriedChannel* channel) {
  channel->remote_closed_ = true;
  channel->socket()->on_carrier_event(1);
}

void ChannelSet::Received(CarriedChannel* channel, const uint8_t* bytes, size_t length, bool from_network) {
  TcpSocket* carried = channel->socket();
  // Bytes for a channel whose connection has already closed are dropped.
  if (!length || carried->state() == kTcpClosed) return;
  // The carried connection's own protocol (and encryption) reads them.
  carried->push_received(bytes, length, from_network);
  // The channel may sit before its carrier in the socket table.
  network_request_turn();
}

void ChannelSet::ReceivedBuffer(CarriedChannel* channel, IoBuffer* buffer) {
  TcpSocket* carried = channel->socket();
  // A pool buffer that is not queued goes back to the pool, so it is never lost.
  if (buffer->unread() == 0 || carried->state() == kTcpClosed) {
    iobuf_give(buffer);
    return;
  }
  carried->push_received_buffer(buffer);
  network_request_turn();
}

TcpSocket* ChannelSet::Sender(const CarriedChannel* channel, bool after_accept) {
  TcpSocket* carried = channel->socket();
  if (!carried || !carried->send_queued()) return nullptr;
  // With after_accept, a channel the far end closed or one still relay-connecting holds its bytes.
  if (after_accept && (channel->remote_closed_ || carried->state() == kTcpRelayConnecting)) return nullptr;
  return carried;
}

void ChannelSet::ReleaseAll() {
  // Detached first: a connection told of the close may go at once, and its
  // channel then leaves no list.
  std::vector<CarriedChannel*> channels = std::move(channels_);
  // The moved-from vector is cleared so the list is certainly empty.
  channels_.clear();
  for (CarriedChannel* channel : channels) {
    // With the carrier null, the channel's later destructor neither sends a close nor touches this
    // list.
    channel->carrier_ = nullptr;
    channel->remote_closed_ = true;
    if (TcpSocket* carried = channel->socket()) carried->on_carrier_event(1);
  }
}
