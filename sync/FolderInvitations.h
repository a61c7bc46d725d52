// The invitations a folder owns: those it issued (one per share link it
// made, or per invitation a record of the user's brought) and, while the
// folder waits for its key, the one it was made from. They live in a layer
// above this one, which registers how a folder's set is made; without that
// a folder keeps their stored forms as read and writes them back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "sync/PeerID.h"

class KnownHosts;
class MasterInvite;
class SyncFolder;
class SyncSerializer;
class UserIdentity;

// What a folder made from a share link waits with.
struct InvitedFolderParams {
  qstring invite_key;      // the link's invitation key text
  Vector<uint8_t> share;   // the share id the link names; the key that arrives must have it
  int64_t valid_till = 0;  // seconds of the global clock; 0: no limit
  PeerID master_peer;      // the inviting device; all zero when the link named none
  uint32_t master_version = 0;
  bool use_mobile_proxy = false;
  std::shared_ptr<UserIdentity> identity;  // in whose name access is asked
};

// What a new share link grants and how long it lasts.
struct FolderLinkRequest {
  int32_t access = 0;          // the access type granted to whoever is accepted
  int64_t expiry_seconds = 0;  // 0: no limit
  int32_t click_limit = 0;     // approvals; 0: unlimited
  int32_t approval_kind = 0;   // 0 at once, 1 trusted identities at once, else always asked
  bool app_form = false;       // the app scheme rather than the web form
  int32_t option = 0;          // kept for the callers; the push proxy is used whenever it is set
};

class FolderInvitations {
 public:
  virtual ~FolderInvitations() = default;
  // The stored forms: each dictionary of the "invites" list and the waiting
  // folder's "invite" dictionary (either may be absent). Finished or
  // unreadable issued invitations are dropped; a waiting invitation is kept
  // whatever its state, so its folder can tell what became of it.
  virtual void Load(const BencEntity& invites, const BencEntity& invite) = 0;
  // Appends the issued invitations' stored forms to the list.
  virtual bool SaveIssued(BencEntity& list) = 0;
  virtual bool HasWaiting() const = 0;
  // Writes the waiting invitation's stored form (a dictionary value); false
  // when it cannot write itself.
  virtual bool SaveWaiting(SyncSerializer& out) = 0;
  // With the folder: the invitations look for their peers, or stop.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Drops the issued invitations that are finished, or every one.
  virtual void ExpireIssued(bool all) = 0;
  // Once a second, with the folder's known hosts.
  virtual void TickWaiting(KnownHosts& hosts) = 0;
  virtual void TickIssued(KnownHosts& hosts) = 0;
  // Takes an issued invitation made elsewhere (a record of the user's);
  // false when it is not active.
  virtual bool AddIssued(const std::shared_ptr<MasterInvite>& invite) = 0;
  virtual size_t IssuedCount() const = 0;
  // The folder waits for an invitation to be approved; false when the
  // invitation cannot be used.
  virtual bool Wait(const InvitedFolderParams& params) = 0;
  // The waiting invitation's state (1 pending, 2 rejected, 3 expired, 4
  // approved, 5 looking for the inviter); -1 without one.
  virtual int32_t WaitingState() const = 0;
  // A new invitation and the share link that carries it; empty on failure.
  virtual qstring GenerateLink(const FolderLinkRequest& request) = 0;
};

using FolderInvitationsMaker = std::unique_ptr<FolderInvitations> (*)(SyncFolder& folder);

// Null unregisters.
void SetFolderInvitationsMaker(FolderInvitationsMaker maker);
FolderInvitationsMaker GetFolderInvitationsMaker();
