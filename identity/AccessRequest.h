// One question for access to a folder through an invitation: who asked (a
// user identity the asker claims), for which folder, through which
// invitation, from where, what the invitation offers and what has been
// decided. The inviting device keeps every such request in its
// AccessRequestController. Core thread (or core lock held).
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/SockAddr.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"

class IdentityDB;
class SyncFolder;
class UserIdentity;

class AccessRequest {
 public:
  // Decisions: 0 undecided, 1 rejected, above 1 approved with that access
  // type.
  static constexpr int32_t kUndecided = 0;
  static constexpr int32_t kRejected = 1;
  // The highest access type a request can be granted (the encrypted form).
  static constexpr int32_t kMaxAccessType = 5;

  // A new request, made now. `ask_for_approval` 0 grants `requested` at
  // once; 1 grants it at once only to an identity the identity database
  // trusts; anything else waits for a decision. A grant made here adds
  // nothing to the identity database.
  AccessRequest(SyncFolder* folder, std::shared_ptr<UserIdentity> identity, int32_t requested, int32_t ask_for_approval,
                const SockAddr& addr, const qstring& invite);
  // An empty request for Load.
  AccessRequest() = default;

  // The stored form. Load is false, and the request unusable, when the
  // identity is missing or not valid or nothing was requested.
  bool Load(const BencEntity& dict);
  void Save(BencEntity& dict) const;

  // Records a decision; an approval (above 1) makes the requester a trusted
  // identity of this device and every decision is reported to the
  // statistics for the invitation's link.
  void SetGranted(int32_t value);

  // Same folder, same identity id (byte for byte), same invitation text.
  bool SameAs(const AccessRequest& other) const;
  friend bool operator==(const AccessRequest& a, const AccessRequest& b) { return a.SameAs(b); }

  SyncFolder* folder() const { return folder_; }
  void ForgetFolder() { folder_ = nullptr; }
  const std::shared_ptr<UserIdentity>& identity() const { return identity_; }
  int32_t requested() const { return requested_; }
  int32_t granted() const { return granted_; }
  bool undecided() const { return granted_ == kUndecided; }
  int64_t req_time() const { return req_time_; }
  const SockAddr& addr() const { return addr_; }
  // The invitation key text: a secret, never logged.
  const qstring& invite() const { return invite_; }
  // True until the first approval for a managed folder has been handed to
  // a requester other than the key's own identity.
  bool new_request() const { return new_request_; }
  void ClearNewRequest() { new_request_ = false; }
  // The identity id as Base32 text, empty without an identity.
  qstring IdentityId() const;

 private:
  SyncFolder* folder_ = nullptr;  // not owned
  std::shared_ptr<UserIdentity> identity_;
  int32_t requested_ = 0;
  int32_t granted_ = kUndecided;
  int64_t req_time_ = 0;
  SockAddr addr_;
  qstring invite_;
  bool new_request_ = true;
};

// What requests need of the layers around them. The defaults: the identity
// database of the device's master folder, and no statistics.
struct AccessRequestServices {
  // The identity database, null while the device has none.
  IdentityDB* (*identity_db)() = nullptr;
  // A decision on a request that came through the invitation (the
  // statistics report it under the invitation's link id, when they know
  // one).
  void (*report_decision)(const qstring& invite, bool approved) = nullptr;
};
// Replaces the services (an entry left null keeps its default).
void SetAccessRequestServices(const AccessRequestServices& services);
const AccessRequestServices& GetAccessRequestServices();
