// The invited side of an invitation: a folder made from a share link holds
// only the invitation key until access is granted. It looks for the
// inviting device under that key (and, when allowed, asks through the
// push-proxy service), asks each device it finds for access in its
// identity's name, and takes the key or the certificates it is given once
// they check out: a key for another folder than the link named, or
// certificates that do not verify, end the invitation as rejected.
//
// Sync thread, core lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "identity/BaseInvite.h"
#include "sync/DiscoveryPeer.h"
#include "sync/PeerID.h"

class SlaveInviteCallback;
class SyncPeer;
class SyncSerializer;
class UserIdentity;

class SlaveInvite : public BaseInvite, public std::enable_shared_from_this<SlaveInvite> {
 public:
  enum State : int32_t {
    kInactive = 0,
    kPending = 1,  // the inviting device has the request, awaiting a decision
    kRejected = 2,
    kExpired = 3,
    kApproved = 4,
    kWaiting = 5,  // waiting for a connection
  };

  // One device found under the invitation key.
  struct InvitePeer {
    std::shared_ptr<SyncPeer> peer;
    int64_t last_request = 0;
    SocketRef request;
    // It answered "not_master": it is never asked again.
    bool not_master = false;
  };

  // `valid_till` 0: no time limit. `master_peer` all zero: any device may
  // answer. `master_version`: major << 24 | minor << 16 | build.
  SlaveInvite(const qstring& key_text, std::shared_ptr<UserIdentity> identity, const Vector<uint8_t>& share,
              int64_t valid_till, const PeerID& master_peer, uint32_t master_version, const DiscoverySettings* settings,
              SlaveInviteCallback* callback, bool use_mobile_proxy);
  // Read back from the stored form; an inactive one (state 0) does not look
  // for anybody.
  static std::shared_ptr<SlaveInvite> Load(const BencEntity& stored, const DiscoverySettings* settings,
                                           SlaveInviteCallback* callback);
  ~SlaveInvite() override;

  // Writes the stored form through the serializer, keys in a fixed order;
  // false when the identity cannot be written (the save fails as a whole).
  bool Save(SyncSerializer& out) const;

  // Once a second: expiry while waiting, else the requests that are due.
  void SecondsTick();
  // Asks every device found that is due (and the push proxy when due).
  void RequestAccess();
  // An answer to "get_access" from `from` (the any address: through the
  // push proxy); an empty dictionary is a connection that ended unanswered.
  void HandleReply(BencEntity& message, const SockAddr& from);
  void Reject(const SockAddr& from, const char* reason);
  // The push-proxy service's answer: one reply dictionary.
  void OnGetAccessResponse(const uint8_t* body, size_t length, bool error);

  void OnRequest(SyncTcpReq* request, BencEntity& message) override;
  void OnPeerFound(const PeerID& peer, const SockAddr& address, int32_t transport, bool direct, uint32_t version,
                   const Vector<uint8_t>& user_id) override;
  void OnPeerLost(const PeerID& peer) override;

  int32_t state() const { return state_; }
  int64_t valid_till() const { return valid_till_; }
  const Vector<uint8_t>& share() const { return share_; }
  const std::shared_ptr<UserIdentity>& identity() const { return identity_; }
  const PeerID& master_peer() const { return master_peer_; }
  uint32_t master_version() const { return master_version_; }
  const std::vector<std::shared_ptr<InvitePeer>>& peers() const { return peers_; }
  bool proxy_request_in_flight() const { return proxy_in_flight_; }

 protected:
  // Opens a request channel to the found device and sends `message` on it;
  // null when none could be made. Tests replace the network here.
  virtual SyncTcpReq* OpenRequest(const InvitePeer& peer, const BencEntity& message);

 private:
  struct LoadTag {};
  SlaveInvite(LoadTag, const BencEntity& stored, const DiscoverySettings* settings, SlaveInviteCallback* callback);
  // {"m": "get_access", "identity": public identity or an empty dictionary}.
  BencEntity GetAccessMessage() const;
  void RequestThroughProxy();
  // The key of an approving reply; a rejection has been made when null.
  std::shared_ptr<FolderKey> UnmanagedKey(BencEntity& message, const SockAddr& from);
  std::shared_ptr<FolderKey> ManagedKey(BencEntity& message, const SockAddr& from);
  // Reject, for the steps that would have made the key.
  std::shared_ptr<FolderKey> Refuse(const SockAddr& from, const char* reason);

  Vector<uint8_t> share_;
  std::shared_ptr<UserIdentity> identity_;
  SlaveInviteCallback* callback_;
  int64_t last_proxy_request_ = 0;
  int64_t valid_till_ = kNoLimit;
  PeerID master_peer_;
  uint32_t master_version_ = 0;
  bool proxy_in_flight_ = false;
  std::vector<std::shared_ptr<InvitePeer>> peers_;
  int32_t state_ = kWaiting;
};
