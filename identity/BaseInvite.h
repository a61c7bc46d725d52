// What both sides of an invitation share: the invitation key (a third-kind
// folder key that only the share link carries), a discovery of its own for
// the key's share, by which the invited device finds the inviting one the
// way folder peers find each other, the receiver of request channels under
// that key, and the way to the push-proxy service for devices that cannot
// reach each other. The key text is a secret: log lines name the
// invitation by its short id only ("Invite[XXXX]: ").
//
// Everything runs on the sync thread with the core lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "sync/DiscoverySettings.h"
#include "sync/SyncDiscovery.h"

class BencEntity;
class FolderKey;
class KnownHosts;

class BaseInvite : public SyncTcpReqCallback, public SyncDiscoveryCallback {
 public:
  // "valid till" of an invitation without a time limit.
  static constexpr int64_t kNoLimit = 2147483646;
  // Seconds between two requests to one peer, and between two push-proxy
  // requests.
  static constexpr int64_t kRetrySeconds = 10;
  // The longest key text, identity id or message text taken from outside.
  static constexpr size_t kMaxText = 1024;

  ~BaseInvite() override;
  BaseInvite(const BaseInvite&) = delete;
  BaseInvite& operator=(const BaseInvite&) = delete;

  // The invitation key was a valid key text.
  bool IsValid() const { return valid_; }
  // Makes the discovery again once the owner starts (nothing while
  // started).
  void Start();
  // Releases the discovery once the owner stops (nothing while stopped).
  void Stop();
  bool started() const { return !start_pending_; }
  // Once a second: the owner's known hosts go to this discovery too.
  void UpdateKnownHosts(KnownHosts& hosts);

  // The invitation key text (a secret: never for a log line).
  qstring GetKeyText() const;
  // "%02X%02X" of the key's share id: the tag of the log lines.
  const qstring& short_id() const { return short_id_; }
  const std::shared_ptr<FolderKey>& key() const { return key_; }
  bool use_mobile_proxy() const { return use_mobile_proxy_; }
  SyncDiscovery* discovery() const { return discovery_.get(); }

  // SyncTcpReqCallback: a message on a request under the invitation key;
  // an empty value (type none) is the end of the request.
  void OnRequest(SyncTcpReq* request, BencEntity& message) override = 0;

  // SyncDiscoveryCallback: only the invited side looks at peers.
  void OnPeerFound(const PeerID&, const SockAddr&, int32_t, bool, uint32_t, const Vector<uint8_t>&) override {}
  void OnPeerLost(const PeerID&) override {}

 protected:
  BaseInvite(const qstring& key_text, const DiscoverySettings* settings, bool use_mobile_proxy);
  // Takes a key text after construction (a stored invitation); true when it
  // is a valid key.
  bool SetKey(const qstring& key_text);
  // Creates the discovery (again) under the core lock; nothing without a
  // valid key.
  void CreateDiscovery();
  // The request channels hold this: it dies before the object.
  std::weak_ptr<SyncTcpReqCallback> request_target() const;
  static bool SameBytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b);
  // Whether the address is a push proxy of the invitation's folder
  // configuration.
  bool IsPushProxy(const SockAddr& address) const;

  std::shared_ptr<FolderKey> key_;
  std::unique_ptr<SyncDiscovery> discovery_;
  const DiscoverySettings* settings_;
  bool start_pending_ = true;
  bool valid_ = false;
  bool use_mobile_proxy_ = false;

 private:
  class Holder;

  DiscoverySettings own_settings_;
  std::shared_ptr<Holder> holder_;
  qstring short_id_;
};
