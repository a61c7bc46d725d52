// Folder users: views over the list's entries and the owner's access change.
#include "identity/FolderUsers.h"

#include "crypto/ManagedFolderKey.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "identity/ACLEntry.h"
#include "identity/FolderACL.h"
#include "identity/UserIdentity.h"
#include "runtime/EventCounter.h"

namespace {

// Gets the list's own shared pointer for an entry found by raw pointer, by looking it up again by
// its id and casting it to T. The result is null when no entry was found or the stored entry is
// not a T.
template <typename T>
std::shared_ptr<T> held(const FolderACL& acl, const AccessListEntry* entry) {
  return entry ? std::dynamic_pointer_cast<T>(acl.GetEntry(entry->GetId())) : nullptr;
}

// A missing entry counts as not valid, so callers can pass null views without checking them first.
bool valid(const std::shared_ptr<BaseACLEntry>& entry) { return entry && entry->GetState() == AccessListEntry::kValid; }

}  // namespace

FolderUser::FolderUser(std::shared_ptr<AccessACLEntry> access, std::shared_ptr<WriteACLEntry> write,
                       std::shared_ptr<AuthorityACLEntry> authority)
    : access_(std::move(access)), write_(std::move(write)), authority_(std::move(authority)) {}

// Checks run from the highest right down, so the highest valid entry wins. For example, a valid
// authority entry gives kOwner even when the write or access entry is no longer valid. kInvalid
// means there is no access entry at all; kNone means one exists but nothing is valid.
int FolderUser::GetAccessType() const {
  if (!access_) return kInvalid;
  if (valid(authority_)) return kOwner;
  if (valid(write_)) return kReadWrite;
  if (valid(access_)) return kReadOnly;
  return kNone;
}

Vector<uint8_t> FolderUser::GetId() const { return access_ ? access_->GetUserId() : Vector<uint8_t>(); }

FolderUsersController::FolderUsersController(std::shared_ptr<ManagedFolderKey> key, std::shared_ptr<FolderACL> acl,
                                             AccessChanged changed)
    : key_(std::move(key)), acl_(std::move(acl)), changed_(std::move(changed)) {
  // own_ is never null, so IsOwner can dereference it. It stays kInvalid when there is no list or
  // the key has no identity.
  own_ = std::make_shared<FolderUser>(nullptr, nullptr, nullptr);
  if (!acl_) return;
  if (key_ && key_->GetIdentity()) {
    // Only the access entry is found here. Reread then looks up the write and authority entries
    // that go with it.
    own_->access_ = held<AccessACLEntry>(*acl_, acl_->FindAccessEntry(key_->GetIdentity()->GetIdBytes()));
    Reread(*own_);
  }
  // This identity's own access entry also gets a view in users_, separate from own_. Entries of
  // other types are skipped.
  for (const auto& [id, entry] : acl_->table().entries()) {
    if (entry->GetType() != AccessListEntry::kAccess) continue;
    // The type check above makes the static cast sound.
    auto user = std::make_shared<FolderUser>(std::static_pointer_cast<AccessACLEntry>(entry), nullptr, nullptr);
    Reread(*user);
    users_.push_back(std::move(user));
  }
}

// Every entry is looked up again by the user id. An entry that left the list, or is no longer
// valid for write or authority, leaves a null pointer in the view.
void FolderUsersController::Reread(FolderUser& user) const {
  if (!user.access_) return;
  Vector<uint8_t> id = user.access_->GetUserId();
  user.access_ = held<AccessACLEntry>(*acl_, acl_->FindAccessEntry(id));
  user.write_ = held<WriteACLEntry>(*acl_, acl_->FindValidWriteEntryForUser(id));
  user.authority_ = held<AuthorityACLEntry>(*acl_, acl_->FindValidAuthorityEntryForUser(id));
}

// 0 without a list; used only to tag log lines.
uint16_t FolderUsersController::Tag() const { return acl_ ? acl_->table().short_id() : 0; }

bool FolderUsersController::IsOwner() const { return own_->GetAccessType() == FolderUser::kOwner; }

// A null pointer is read as empty text rather than dereferenced.
std::shared_ptr<FolderUser> FolderUsersController::FindUser(const char* base32_id) const {
  return FindUser(base32_decode(base32_id ? base32_id : ""));
}

// Searches only users_, not own_, and returns the first view whose id key matches.
std::shared_ptr<FolderUser> FolderUsersController::FindUser(const Vector<uint8_t>& id) const {
  for (const auto& user : users_)
    if (ACLTable::Key(user->GetId()) == ACLTable::Key(id)) return user;
  return nullptr;
}

// Needs user.access_ to be non-null. An entry that does not come out valid is neither added nor
// stored in the view.
bool FolderUsersController::AddWriteEntry(FolderUser& user, const X509SyncCertificate& signer) {
  auto entry = std::make_shared<WriteACLEntry>(*user.access_->GetIdentity(), signer);
  if (!valid(entry)) return false;
  acl_->AddEntry(entry);
  log_info(kLogACL, "UsersController[%04X]: SetUserAccessType - created new write entry", unsigned(Tag()));
  entry->Dump();
  user.write_ = std::move(entry);
  return true;
}

// Issues a certificate for the user's authority public key and id, signed by this identity's
// authority. EventCounter::Next() supplies its number. Each step that fails returns false before
// the list is touched.
bool FolderUsersController::AddAuthorityEntry(FolderUser& user, const X509SyncCertificate& signer) {
  const Vector<uint8_t>& id = user.access_->GetIdentity()->GetIdBytes();
  auto cert =
      X509SyncCertificate::CreateWithIssuer(signer, user.access_->GetIdentity()->GetAuthorityPublicKey(), id.begin(),
                                            size_t(id.size()), true, uint64_t(EventCounter::Next()));
  if (!cert) return false;
  auto entry = std::make_shared<AuthorityACLEntry>(cert, signer, 0);
  if (!valid(entry)) return false;
  acl_->AddEntry(entry);
  log_info(kLogACL, "UsersController[%04X]: SetUserAccessType - created new authority entry", unsigned(Tag()));
  entry->Dump();
  user.authority_ = std::move(entry);
  return true;
}

bool FolderUsersController::SetUserAccessType(const std::shared_ptr<FolderUser>& user, int type) {
  Vector<uint8_t> id = user ? user->GetId() : Vector<uint8_t>();
  unsigned tag = Tag();
  log_info(kLogACL, "UsersController[%04X]: SetUserAccessType - settings permissions %d for user %B", tag, type, &id);
  if (!acl_) return false;
  // A merge may have replaced entries since the views were made: act on the
  // list as it is now.
  Reread(*own_);
  if (!IsOwner()) {
    log_info(kLogACL, "UsersController[%04X]: SetUserAccessType - not an owner", tag);
    return false;
  }
  if (type < FolderUser::kNone || type > FolderUser::kOwner) {
    log_info(kLogACL, "UsersController[%04X]: SetUserAccessType - unknown access type %d", tag, type);
    return false;
  }
  if (!user || !user->access_) return false;
  Reread(*user);
  if (!user->access_) {
    log_info(kLogACL, "UsersController[%04X]: SetUserAccessType - the user left the list", tag);
    return false;
  }
  if (user->GetAccessType() == type) return false;
  std::shared_ptr<X509SyncCertificate> signer = key_ ? key_->GetAuthorityCertificate() : nullptr;
  // IsOwner passed just above, so own_->authority_ is a valid, non-null entry.
  AuthorityACLEntry& own_authority = *own_->authority_;
  if (!signer) return false;

  AccessACLEntry& access = *user->access_;
  bool ok = true;
  // Example, owner to read-only: authority and write are revoked, and the access entry is left as
  // it is. Read-only to owner: a revoked access entry is made valid, then new write and authority
  // entries are added.
  if (user->authority_ && type != FolderUser::kOwner) ok &= acl_->RevokeAuthority(own_authority, *user->authority_, 0);
  if (user->write_ && type <= FolderUser::kReadOnly) ok &= acl_->RevokeWrite(own_authority, *user->write_, 0);
  if (type == FolderUser::kNone)
    ok &= access.SetState(AccessListEntry::kRevoked, *signer, 0);
  else if (access.GetState() == AccessListEntry::kRevoked)
    ok &= access.SetState(AccessListEntry::kValid, *signer, 0);
  if (type >= FolderUser::kReadWrite && !valid(user->write_)) ok &= AddWriteEntry(*user, *signer);
  if (type == FolderUser::kOwner && !valid(user->authority_)) ok &= AddAuthorityEntry(*user, *signer);
  // A failed step is only logged. The steps that succeeded stay in the list, and the call still
  // reports true and tells the listener.
  if (!ok) log_info(kLogACL, "UsersController[%04X]: SetUserAccessType - a step failed", tag);
  acl_->DumpEntries();
  if (changed_) changed_(user, type);
  return true;
}
