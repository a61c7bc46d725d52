// The one-time hand-over of the master key to a new device. Both sides meet
// under a transfer key that only the device link carries: the new device
// waits to receive, the device that holds the master key sends it once.
// Discovery looks for the other side on the local network and at the known
// hosts; trackers and relays only when "md_transfer_through_servers" allows.
// The sending side gives the key to one device at most and gives up after
// kSendSeconds. Everything runs on the sync thread under the core lock.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"
#include "sync/DiscoveryPeer.h"
#include "sync/DiscoverySettings.h"
#include "sync/KnownHosts.h"
#include "sync/SyncDiscovery.h"

class BencEntity;
class FolderKey;
class SyncPeer;
class SyncTransferSecret;

// Who hears how a transfer went (the master folder controller).
class SyncTransferSecretDelegate {
 public:
  virtual ~SyncTransferSecretDelegate() = default;
  // A key arrived with its purpose word ("ms": the master folder's key).
  virtual int32_t OnSecretReceived(SyncTransferSecret* transfer, const qstring& secret, const qstring& data) = 0;
  // 0 the exchange ended normally, 3 the other side was lost or never
  // answered, 301 it sent a command this side does not take.
  virtual void OnTransferError(SyncTransferSecret* transfer, int32_t code) = 0;
};

class SyncTransferSecret : public SyncDiscoveryCallback {
 public:
  // Seconds a sending side looks for the new device before it gives up.
  static constexpr int64_t kSendSeconds = 300;
  // The longest key text or purpose word taken from a peer.
  static constexpr size_t kMaxText = 1024;

  // A receiving side under a new transfer key (for a device link).
  static std::shared_ptr<SyncTransferSecret> CreateWithNewKey(SyncTransferSecretDelegate* delegate);
  // A side under the link's transfer key; null when the text is no key.
  static std::shared_ptr<SyncTransferSecret> Create(const qstring& key_text, SyncTransferSecretDelegate* delegate);
  ~SyncTransferSecret() override;
  SyncTransferSecret(const SyncTransferSecret&) = delete;
  SyncTransferSecret& operator=(const SyncTransferSecret&) = delete;

  // The transfer key's text (it goes into the device link only).
  qstring GetKeyText() const;
  // Makes this the sending side: the first device found under the key gets
  // the secret with its purpose word. 0.
  int32_t SendSecret(const qstring& secret, const qstring& data);
  // The side that holds the key to hand over.
  bool Sending() const { return !secret_.empty(); }
  // The exchange is over (or was given up); the owner releases the object.
  bool Finished() const { return finished_; }
  // Once a second: the known hosts go to discovery; a sending side past
  // its time limit finishes.
  void SecondsTick();
  const DiscoverySettings& discovery_settings() const { return settings_; }

  // One message of a request under the transfer key, as the network
  // delivers it (an empty value: the request ended).
  void OnMessage(SyncTcpReq* request, BencEntity& message);

  // SyncDiscoveryCallback.
  void OnPeerFound(const PeerID& peer, const SockAddr& address, int32_t transport, bool direct, uint32_t version,
                   const Vector<uint8_t>& user_id) override;
  void OnPeerLost(const PeerID& peer) override;

 private:
  class Requests;
  SyncTransferSecret(std::shared_ptr<FolderKey> key, SyncTransferSecretDelegate* delegate);
  void EndRequest(SyncTcpReq* request);
  void Finish(int32_t code);

  SyncTransferSecretDelegate* delegate_;
  std::shared_ptr<FolderKey> key_;
  DiscoverySettings settings_;
  KnownHosts known_hosts_;
  // Requests reach this object through it; it dies first.
  std::shared_ptr<Requests> requests_;
  std::unique_ptr<SyncDiscovery> discovery_;
  std::shared_ptr<SyncPeer> peer_;
  SocketRef current_;
  qstring secret_;
  qstring data_;
  // The secret has gone to a device: it goes to no other.
  bool handed_over_ = false;
  int64_t send_started_ = 0;
  bool finished_ = false;
};
