// A folder's invitations (see FolderInvitationsImpl.h).
#include "identity/FolderInvitationsImpl.h"

#include <algorithm>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "identity/ACLEntry.h"
#include "identity/FolderACL.h"
#include "identity/IdentityDB.h"
#include "identity/MasterInvite.h"
#include "identity/ShareLink.h"
#include "identity/SlaveInvite.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/SettingsRecords.h"
#include "runtime/StateSaveRequest.h"
#include "runtime/UsageReports.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace {

// Returns the first folder of master type, or null when that folder is not a SyncMasterFolder. The
// registry is scanned on every call.
SyncMasterFolder* FindMasterFolder() {
  for (SyncFolder* folder : FolderRegistry::Instance())
    if (folder->GetFolderType() == kSyncFolderMaster) return dynamic_cast<SyncMasterFolder*>(folder);
  return nullptr;
}

IdentityDB* FindIdentityDB() {
  SyncMasterFolder* master = FindMasterFolder();
  return master ? master->GetIdentityDB() : nullptr;
}

// The users a managed key's list names become known identities.
void RememberListIdentities(const FolderKey& key) {
  // Nothing is added without a master folder or for an unmanaged key. Access entries are added
  // whatever their state.
  IdentityDB* db = FindIdentityDB();
  if (!db || key.GetKind() != FolderKey::kManaged) return;
  auto list = std::dynamic_pointer_cast<FolderACL>(static_cast<const ManagedFolderKey&>(key).GetACL());
  if (!list) return;
  for (const auto& [id, entry] : list->table().entries()) {
    if (entry->GetType() != AccessListEntry::kAccess) continue;
    const auto& identity = std::static_pointer_cast<AccessACLEntry>(entry)->GetIdentity();
    if (identity) db->AddIdentity(identity, false);
  }
}

std::unique_ptr<FolderInvitations> MakeFolderInvitations(SyncFolder& folder) {
  return std::make_unique<FolderInvitationsImpl>(folder);
}

}  // namespace

FolderInvitationsImpl::FolderInvitationsImpl(SyncFolder& folder) : folder_(folder) {}

// Stops every invitation, so none keeps running with this object as its listener.
FolderInvitationsImpl::~FolderInvitationsImpl() {
  for (const auto& invite : issued_) invite->Stop();
  if (waiting_) waiting_->Stop();
}

// Issued invitations pass through AddIssued. A valid waiting invitation is kept even when it is
// inactive, so WaitingState and SaveWaiting still see it, but it is stopped at once.
void FolderInvitationsImpl::Load(const BencEntity& invites, const BencEntity& invite) {
  const DiscoverySettings* settings = &folder_.GetDiscoverySettings();
  if (invites.is_list()) {
    for (int64_t i = 0; i < invites.list_size(); i++) {
      const BencEntity* stored = invites.list_at(i);
      if (!stored || !stored->is_dict()) continue;
      // Finished or unreadable invitations are dropped.
      AddIssued(MasterInvite::Load(*stored, settings, &folder_, this));
    }
  }
  if (invite.is_dict()) {
    std::shared_ptr<SlaveInvite> slave = SlaveInvite::Load(invite, settings, this);
    if (slave && slave->IsValid()) {
      waiting_ = std::move(slave);
      if (!WaitingIsActive()) waiting_->Stop();
    }
  }
}

// An invitation whose Save fails is left out.
bool FolderInvitationsImpl::SaveIssued(BencEntity& list) {
  for (const auto& invite : issued_) {
    BencEntity stored;
    stored.init_dict();
    if (invite->Save(stored)) list.list_append(stored);
  }
  return true;
}

bool FolderInvitationsImpl::SaveWaiting(SyncSerializer& out) { return waiting_ && waiting_->Save(out); }

bool FolderInvitationsImpl::WaitingIsActive() const {
  return waiting_ && (waiting_->state() == SlaveInvite::kWaiting || waiting_->state() == SlaveInvite::kPending);
}

void FolderInvitationsImpl::Start() {
  if (WaitingIsActive()) waiting_->Start();
  for (const auto& invite : issued_) invite->Start();
}

void FolderInvitationsImpl::Stop() {
  if (waiting_) waiting_->Stop();
  for (const auto& invite : issued_) invite->Stop();
}

// First releases the invitation kept since OnInviteApproved. With all false, only expired
// invitations go. Three issued with one expired leaves two, and a state save is requested only
// because the count changed.
void FolderInvitationsImpl::ExpireIssued(bool all) {
  retired_.reset();
  auto finished = [all](const std::shared_ptr<MasterInvite>& invite) {
    if (!all && !invite->IsExpired()) return false;
    invite->Stop();
    return true;
  };
  size_t before = issued_.size();
  issued_.erase(std::remove_if(issued_.begin(), issued_.end(), finished), issued_.end());
  if (issued_.size() != before) RequestStateSave();
}

// An inactive invitation is stopped again on every tick. Known hosts go only to one that has
// started.
void FolderInvitationsImpl::TickWaiting(KnownHosts& hosts) {
  if (!waiting_) return;
  // The tick may end in a callback that retires the invitation.
  std::shared_ptr<SlaveInvite> invite = waiting_;
  // A rejected or expired invitation stops looking (not from within its
  // own call that ended it).
  if (!WaitingIsActive()) {
    invite->Stop();
    return;
  }
  if (invite->started()) invite->UpdateKnownHosts(hosts);
  invite->SecondsTick();
}

void FolderInvitationsImpl::TickIssued(KnownHosts& hosts) {
  // A poll's answer may change the list.
  std::vector<std::shared_ptr<MasterInvite>> invites = issued_;
  for (const auto& invite : invites) {
    if (invite->started()) invite->UpdateKnownHosts(hosts);
    invite->PollPushProxy();
  }
}

// Rejects null, invalid, expired and repeated-key invitations. The rest are started or stopped to
// match the folder, and saving is left to the caller.
bool FolderInvitationsImpl::AddIssued(const std::shared_ptr<MasterInvite>& invite) {
  if (!invite || !invite->IsValid() || invite->IsExpired()) return false;
  qstring text = invite->GetKeyText();
  for (const auto& held : issued_)
    if (held->GetKeyText() == text) return false;
  if (folder_.IsStopped())
    invite->Stop();
  else
    invite->Start();
  issued_.push_back(invite);
  return true;
}

// Replaces any earlier waiting invitation. An invalid new one returns false and leaves the earlier
// one in place.
bool FolderInvitationsImpl::Wait(const InvitedFolderParams& params) {
  auto invite = std::make_shared<SlaveInvite>(params.invite_key, params.identity, params.share, params.valid_till,
                                              params.master_peer, params.master_version,
                                              &folder_.GetDiscoverySettings(), this, params.use_mobile_proxy);
  if (!invite->IsValid()) return false;
  waiting_ = std::move(invite);
  if (folder_.IsStopped())
    waiting_->Stop();
  else
    waiting_->Start();
  return true;
}

int32_t FolderInvitationsImpl::WaitingState() const { return waiting_ ? waiting_->state() : -1; }

// Returns an empty link, in this order, for a folder that cannot issue invitations, for approval
// kind 1 without a master folder, and for the web form with no server set. Only after these checks
// is the invitation made, listed, saved and announced.
qstring FolderInvitationsImpl::GenerateLink(const FolderLinkRequest& request) {
  if (!folder_.CanIssueInvitations()) return qstring();
  // Letting in new users after asking needs the user's master folder, which
  // keeps the requests.
  if (request.approval_kind == 1 && !FindMasterFolder()) {
    log_info(kFolderLogMask | kLogDefaultBit,
             "SF[%04X]: Failed to create a link of type APPROVE_NEW, because MD is not set", folder_.GetLogId());
    return qstring();
  }
  ShareLinkParts parts;
  parts.app_form = request.app_form;
  parts.server = g_settings.share_link_server;
  if (!parts.app_form && parts.server.empty()) {
    log_info(kFolderLogMask | kLogDefaultBit, "SF[%04X]: no share-link server is set, so links of the web form are off",
             folder_.GetLogId());
    return qstring();
  }
  // The invited side asks the push proxy whenever one is set, so the
  // inviting side polls it too: otherwise a request that only the proxy
  // carries would wait for an answer that never comes. Without a proxy
  // address the poll sends nothing.
  auto invite = std::make_shared<MasterInvite>(SyncSecret::GenerateInvitation(), request.expiry_seconds, request.access,
                                               request.click_limit, request.approval_kind,
                                               &folder_.GetDiscoverySettings(), &folder_, this, true);
  // Fails for an invalid invitation or a key text that is already held.
  if (!AddIssued(invite)) return qstring();
  RequestStateSave();
  folder_.listeners().Deliver([&](SyncCoreListener* l) { l->OnSyncFolderInviteGenerated(&folder_, invite); });

  parts.name = folder_.GetName();
  int64_t count = 0, size = 0;
  // Only the size goes into the link. It is marked unknown while the folder is indexing.
  folder_.RuzOzuredFilesStat(&count, &size);
  parts.size = static_cast<uint64_t>(size);
  parts.size_unknown = folder_.IsIndexing();
  parts.type = folder_.GetKey()->GetKind() == FolderKey::kManaged ? ShareLink::kTypeManaged : ShareLink::kTypeUnmanaged;
  parts.share_id_base32 = base32_encode(folder_.GetShareId());
  parts.invite_key = invite->GetKeyText();
  // Example: expiry_seconds 3600 puts the invitation's valid_till in the link, while 0 puts 0
  // there.
  parts.expiry = request.expiry_seconds != 0 ? invite->valid_till() : 0;
  return FormatShareLink(parts);
}

void FolderInvitationsImpl::OnInviteUsed(MasterInvite*, const std::shared_ptr<UserIdentity>& requester, int32_t) {
  if (IdentityDB* db = FindIdentityDB(); db && requester) db->AddIdentity(requester, false);
  usage_report_event("syncMF", "create");
}

// Callbacks from an invitation that is no longer waiting are ignored. If the folder refuses the
// key, the invitation stays waiting. On success it moves to retired_, which keeps it alive through
// its own callback.
void FolderInvitationsImpl::OnInviteApproved(SlaveInvite* invite, std::shared_ptr<FolderKey> key) {
  if (!waiting_ || invite != waiting_.get()) return;
  if (!folder_.TakeInvitedKey(key)) return;
  RememberListIdentities(*key);
  retired_ = std::move(waiting_);
}

// waiting_ is kept so its new state is saved. TickWaiting stops it on the next tick.
void FolderInvitationsImpl::OnInviteRejected(SlaveInvite* invite) {
  if (!waiting_ || invite != waiting_.get()) return;
  folder_.listeners().Deliver([this](SyncCoreListener* l) { l->OnRequestRejected(&folder_); });
  RequestStateSave();
}

void FolderInvitationsImpl::OnInviteExpired(SlaveInvite* invite) {
  if (!waiting_ || invite != waiting_.get()) return;
  folder_.listeners().Deliver([this](SyncCoreListener* l) { l->OnRequestExpired(&folder_); });
  RequestStateSave();
}

// Creates the folder's invitations if needed, only to serve as the listener. The loaded invitation
// does not join the issued list.
std::shared_ptr<MasterInvite> MakeRecordInvite(SyncFolder& folder, const BencEntity& stored) {
  auto* invitations = dynamic_cast<FolderInvitationsImpl*>(folder.EnsureInvitations());
  if (!invitations || !stored.is_dict()) return nullptr;
  std::shared_ptr<MasterInvite> invite =
      MasterInvite::Load(stored, &folder.GetDiscoverySettings(), &folder, invitations);
  if (!invite || !invite->IsValid()) return nullptr;
  return invite;
}

// Gives a record only for a key that is not managed and an unexpired invitation with approve_count
// -1. key and valid_till are set even when Save then fails.
bool InviteRecordOf(const SyncFolder& folder, const MasterInvite& invite, MdInviteInfo* record) {
  const std::shared_ptr<FolderKey>& key = folder.GetKey();
  if (!key || key->GetKind() == FolderKey::kManaged || invite.approve_count() != -1 || invite.IsExpired()) return false;
  record->key = invite.GetKeyText();
  record->valid_till = invite.valid_till();
  record->invite.init_dict();
  if (!invite.Save(record->invite)) return false;
  record->MarkDirty();
  return true;
}

std::vector<MdInviteInfo> InviteRecordsOf(SyncFolder& folder) {
  std::vector<MdInviteInfo> records;
  // GetInvitations creates nothing, so a folder without invitations gives no records.
  auto* invitations = dynamic_cast<FolderInvitationsImpl*>(folder.GetInvitations());
  if (!invitations) return records;
  for (const auto& invite : invitations->issued()) {
    MdInviteInfo record;
    if (InviteRecordOf(folder, *invite, &record)) records.push_back(std::move(record));
  }
  return records;
}

// After this call, every folder builds its own FolderInvitationsImpl.
void InstallFolderInvitations() { SetFolderInvitationsMaker(MakeFolderInvitations); }
