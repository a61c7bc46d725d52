// The inviting side of an invitation: the folder that generated a share
// link keeps one per link. Whoever asks under the invitation key, over a
// request channel or through the push-proxy service, is recorded as an
// access request and answered from its decision: "pending" while it is
// undecided, "rejected", or what the granted access needs (the folder key
// of that kind encrypted to the requester, or for a managed folder a new
// access certificate with the list entries that go with it).
//
// A requester's identity is only claimed (nothing proves the requester
// holds its private keys): what is handed out is bound to the claimed keys
// and useless to anyone else, and an invitation never lowers the access of a
// user the folder already has.
//
// Sync thread, core lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "identity/BaseInvite.h"

class AccessRequest;
class MasterInviteCallback;
class SyncFolder;
class UserIdentity;

class MasterInvite : public BaseInvite, public std::enable_shared_from_this<MasterInvite> {
 public:
  // A new invitation. `validity_seconds` 0: no time limit; `approve_count`
  // 0: approvals without limit.
  MasterInvite(const qstring& key_text, int64_t validity_seconds, int32_t access_permissions, int32_t approve_count,
               int32_t ask_for_approval, const DiscoverySettings* settings, SyncFolder* folder,
               MasterInviteCallback* callback, bool use_mobile_proxy);
  // An invitation read back from its stored form ("invite", "valid_till",
  // "approve_count", "access_permissions", "ask_for_approval",
  // "use_mobile_proxy"); IsValid tells whether its key was a valid key.
  static std::shared_ptr<MasterInvite> Load(const BencEntity& stored, const DiscoverySettings* settings,
                                            SyncFolder* folder, MasterInviteCallback* callback);
  ~MasterInvite() override;

  // Writes the stored form into the dictionary; false for an invalid key.
  bool Save(BencEntity& dict) const;
  // Past its time limit, or no approvals left.
  bool IsExpired() const;

  // Once a second: asks the push-proxy service for the questions it holds,
  // at most every kRetrySeconds, while the invitation uses it.
  void PollPushProxy();
  // The service's answer: a list of "get_access" dictionaries.
  void OnPendingRequests(const uint8_t* body, size_t length, bool error);

  // The decision on one "get_access": fills `reply` ({"m": "pending"},
  // {"m": "access", ...}), or leaves it empty when there is no answer.
  void HandleGetAccess(BencEntity& request, BencEntity& reply, const SockAddr& requester);

  void OnRequest(SyncTcpReq* request, BencEntity& message) override;

  int64_t valid_till() const { return valid_till_; }
  int32_t access_permissions() const { return access_permissions_; }
  int32_t approve_count() const { return approve_count_; }
  int32_t ask_for_approval() const { return ask_for_approval_; }
  SyncFolder* folder() const { return folder_; }
  bool poll_in_flight() const { return poll_in_flight_; }
  int64_t last_poll() const { return last_poll_; }

 private:
  struct LoadTag {};
  MasterInvite(LoadTag, const BencEntity& stored, const DiscoverySettings* settings, SyncFolder* folder,
               MasterInviteCallback* callback);
  // The approved reply's key material; false when none can be given.
  bool AddUnmanagedKey(const UserIdentity& requester, int32_t granted, BencEntity& reply);
  // The managed folder's certificates and entries for the requester;
  // `granted` becomes the access type actually handed over.
  bool AddManagedGrant(const std::shared_ptr<UserIdentity>& requester, const std::shared_ptr<AccessRequest>& listed,
                       int32_t* granted, BencEntity& reply);
  // Sends the answer of a question the service relayed back through it.
  void ReportToProxy(const BencEntity& request, const BencEntity& reply);

  int64_t valid_till_ = kNoLimit;
  int32_t access_permissions_ = 0;
  int32_t approve_count_ = -1;
  int32_t ask_for_approval_ = 0;
  SyncFolder* folder_;
  int64_t last_poll_ = 0;
  bool poll_in_flight_ = false;
  MasterInviteCallback* callback_;
};
