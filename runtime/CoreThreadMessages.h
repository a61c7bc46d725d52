// The thread message of the core runtime that the network thread hands to
// the sync thread: a discovery datagram. The messages that hold a socket
// belong to the layers of those sockets (request-channel events:
// sync/SyncConnThreadMessage.h); what a transfer's peer wire connections
// tell the folders goes by sync/FolderTransferLinks.h.
//
// The datagram ends in the sync manager, above this layer: the start-up
// wiring registers it in SyncMessageTargets; a message whose target is not
// registered runs as a no-op.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "runtime/SyncThreadMessage.h"

// The entry point of the sync manager; set before the sync thread starts,
// called on the sync thread with the core lock held.
struct SyncMessageTargets {
  // A discovery datagram that carries the packet magic.
  void (*process_packet)(const char* data, size_t length, const SockAddr& from) = nullptr;
};

SyncMessageTargets& sync_message_targets();

// A magic-prefixed datagram on its way to discovery. Datagrams cost a peer
// nothing to send, so only so many may wait for the sync thread at once;
// beyond that the datagram is dropped.
class SyncProcessPacketThreadMessage : public SyncThreadMessage {
 public:
  // Datagrams that may wait for the sync thread at once; a LAN of devices
  // pinging every few seconds keeps a handful waiting.
  static constexpr int64_t kMaxPending = 1024;

  // A new message, or null (counted and logged) while kMaxPending wait.
  static SyncProcessPacketThreadMessage* Make(const void* data, size_t length, const SockAddr& from);
  // Messages made and not yet destroyed; datagrams refused so far.
  static int64_t Pending();
  static int64_t Refused();

  ~SyncProcessPacketThreadMessage() override;
  void Execute() override;

 private:
  SyncProcessPacketThreadMessage(const void* data, size_t length, const SockAddr& from);

  Vector<char> data_;
  SockAddr from_;
};
