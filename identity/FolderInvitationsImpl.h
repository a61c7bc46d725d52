// A folder's invitations: the ones it issued (share links it made, and
// invitations of the user's records) and the one it waits with while it was
// made from a share link. They hear how each invitation went and tell the
// folder: a key that arrives makes it a running folder, a refusal or an
// expiry is shown, a requester that was let in is remembered as an untrusted
// identity. Sync thread, core lock held.
#pragma once

#include <memory>
#include <vector>

#include "identity/InviteCallbacks.h"
#include "identity/MdFolderRecords.h"
#include "sync/FolderInvitations.h"

class SlaveInvite;

class FolderInvitationsImpl : public FolderInvitations, public MasterInviteCallback, public SlaveInviteCallback {
 public:
  explicit FolderInvitationsImpl(SyncFolder& folder);
  ~FolderInvitationsImpl() override;

  void Load(const BencEntity& invites, const BencEntity& invite) override;
  bool SaveIssued(BencEntity& list) override;
  bool HasWaiting() const override { return waiting_ != nullptr; }
  bool SaveWaiting(SyncSerializer& out) override;
  void Start() override;
  void Stop() override;
  void ExpireIssued(bool all) override;
  void TickWaiting(KnownHosts& hosts) override;
  void TickIssued(KnownHosts& hosts) override;
  bool AddIssued(const std::shared_ptr<MasterInvite>& invite) override;
  size_t IssuedCount() const override { return issued_.size(); }
  bool Wait(const InvitedFolderParams& params) override;
  int32_t WaitingState() const override;
  qstring GenerateLink(const FolderLinkRequest& request) override;

  void OnInviteUsed(MasterInvite* invite, const std::shared_ptr<UserIdentity>& requester, int32_t granted) override;
  void OnInviteApproved(SlaveInvite* invite, std::shared_ptr<FolderKey> key) override;
  void OnInviteRejected(SlaveInvite* invite) override;
  void OnInviteExpired(SlaveInvite* invite) override;

  const std::vector<std::shared_ptr<MasterInvite>>& issued() const { return issued_; }
  const std::shared_ptr<SlaveInvite>& waiting() const { return waiting_; }

 private:
  // Still asking, or still waiting for a decision.
  bool WaitingIsActive() const;

  SyncFolder& folder_;
  std::vector<std::shared_ptr<MasterInvite>> issued_;
  std::shared_ptr<SlaveInvite> waiting_;
  // An approved invitation is still running the call that approved it: it
  // goes at the next tick.
  std::shared_ptr<SlaveInvite> retired_;
};

// The inviting side of an invitation a record of the user's keeps (its
// stored form), made for the folder; null when the record gives no valid
// invitation.
std::shared_ptr<MasterInvite> MakeRecordInvite(SyncFolder& folder, const BencEntity& stored);

// The record the user's other devices answer an invitation of the folder
// from: only an invitation of an unmanaged folder that approves without
// limit and has not expired is shared that way. False for any other.
bool InviteRecordOf(const SyncFolder& folder, const MasterInvite& invite, MdInviteInfo* record);
// The records of every such invitation the folder issued.
std::vector<MdInviteInfo> InviteRecordsOf(SyncFolder& folder);

// Registers the maker of folders' invitations (start-up).
void InstallFolderInvitations();
