// A managed folder's access list: storage, changes, file checks and the
// exchange of entries with a peer (see FolderACL.h).
#include "identity/FolderACL.h"

#include <cstring>

#include "crypto/FolderKey.h"
#include "crypto/ed25519/ED25519Keys.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "identity/UserIdentity.h"

namespace {

// Copies the first UserIdentity::kIdSize bytes of the file's user field, which is the id both file
// checks look entries up by.
Vector<uint8_t> user_of(const SignableEntry& file) {
  Vector<uint8_t> user;
  user.append(file.GetUserBytes(), int64_t(UserIdentity::kIdSize));
  return user;
}

}  // namespace

// Starts with no entries, no listener and an empty hash_. It publishes at once so
// CheckCertificatesChain has a copy to read from the start.
FolderACL::FolderACL(std::shared_ptr<X509SyncCertificate> root) : table_(std::move(root)) { Publish(); }

// Entries are built with recompute_hash false, so each keeps its saved hash. An element that is
// not a dictionary or builds no entry is skipped, and the saved list hash is then replaced by one
// recomputed from what did load. That UpdateHash also notifies listener_, which the initializer
// has already set. Only when every element builds is "hash" taken as saved.
FolderACL::FolderACL(std::shared_ptr<X509SyncCertificate> root, const BencEntity& dict, FolderACLListener* listener)
    : table_(std::move(root)), listener_(listener) {
  // A missing or non-list "entries", or a dict that is not a dictionary, gives an empty list with
  // an empty hash.
  const BencEntity* list = dict.is_dict() ? dict.find("entries") : nullptr;
  if (!list || !list->is_list()) {
    Publish();
    return;
  }
  bool failed = false;
  for (int64_t i = 0; i < list->list_size(); i++) {
    const BencEntity* item = list->list_at(i);
    std::shared_ptr<BaseACLEntry> entry = item && item->is_dict() ? BuildEntry(*item, false) : nullptr;
    if (!entry || entry->GetState() == AccessListEntry::kInvalid) {
      failed = true;
      continue;
    }
    // Adopt comes before Put, so the entry reports its changes to this list and carries the
    // table's current short id.
    Adopt(*entry);
    table_.Put(std::move(entry));
  }
  if (failed) {
    UpdateHash();
    return;
  }
  const BencEntity* hash = dict.find("hash");
  size_t n = 0;
  // A missing or non-string "hash" leaves hash_ empty even when entries are present.
  const char* bytes = hash && hash->is_string() ? hash->get_bytes(&n) : nullptr;
  if (bytes) hash_.append(reinterpret_cast<const uint8_t*>(bytes), int64_t(n));
  Publish();
}

// GetEntry hands entries out as shared pointers, so each one is detached here. Without this, one
// still held elsewhere could call OnEntryChanged on a destroyed list.
FolderACL::~FolderACL() {
  for (auto& [key, entry] : table_.entries()) entry->SetListener(nullptr);
}

// Replaces only the "entries" and "hash" keys and leaves any other keys of dict alone. A
// non-dictionary dict is reset first. Always returns true.
bool FolderACL::Save(BencEntity& dict) const {
  if (!dict.is_dict()) dict.init_dict();
  dict.erase("entries");
  BencEntity* list = dict.set_list("entries");
  for (const auto& [key, entry] : table_.entries()) {
    BencEntity item;
    entry->Serialize(item, false);
    list->list_append(item);
  }
  dict.erase("hash");
  dict.set_bytes("hash", hash_);
  return true;
}

void FolderACL::SetFolderShortId(uint16_t id) {
  table_.set_short_id(id);
  Publish();
}

// Each entry is cloned and adopted by the copy, so a change in one list never reaches the other.
// The hash is copied, not recomputed. The copy has no listener and no file-signature source, and
// it is published once after all its entries are in.
std::unique_ptr<FolderACL> FolderACL::Copy() const {
  auto copy = std::make_unique<FolderACL>(table_.root());
  copy->table_.set_short_id(table_.short_id());
  for (const auto& [key, entry] : table_.entries()) {
    std::shared_ptr<BaseACLEntry> clone = entry->Clone();
    copy->Adopt(*clone);
    copy->table_.Put(std::move(clone));
  }
  copy->hash_ = hash_;
  copy->Publish();
  return copy;
}

void FolderACL::Adopt(BaseACLEntry& entry) {
  entry.SetListener(this);
  entry.SetFolderShortId(table_.short_id());
}

// A null entry is ignored. Every other add recomputes the hash, republishes and tells the
// listener.
void FolderACL::AddEntry(std::shared_ptr<BaseACLEntry> entry) {
  if (!entry) return;
  // The entry replaced stays alive for whoever still holds it, but it no
  // longer speaks for the list.
  if (std::shared_ptr<BaseACLEntry> old = table_.Take(entry->GetId())) old->SetListener(nullptr);
  Adopt(*entry);
  table_.Put(std::move(entry));
  UpdateHash();
}

// The list hash is SHA-1 over the entries' own hashes, concatenated in the table's iteration
// order. An empty table gives the digest of empty input, not the empty hash_ a new list starts
// with. Publish runs before OnACLChanged, so the listener already sees the new copy.
void FolderACL::UpdateHash() {
  SHA1Hasher sha;
  for (const auto& [key, entry] : table_.entries())
    sha.update(entry->GetHash().begin(), size_t(entry->GetHash().size()));
  hash_.clear();
  hash_.append(sha.finish(), int64_t(SHA1Hasher::kDigestSize));
  Publish();
  if (listener_) listener_->OnACLChanged();
}

void FolderACL::OnEntryChanged(BaseACLEntry*) { UpdateHash(); }

// Clones every entry into a fresh table on each change. That costs a full copy, but readers get a
// table the sync thread never touches again.
void FolderACL::Publish() {
  auto copy = std::make_shared<ACLTable>(table_.root(), table_.short_id());
  if (const auto& root = table_.root()) {
    // The ids a certificate caches on first use are taken here, so that the
    // network thread only ever reads them.
    root->GetIssuerId();
    root->GetSubjectCN();
  }
  for (const auto& [key, entry] : table_.entries()) {
    std::shared_ptr<BaseACLEntry> clone = entry->Clone();
    clone->SetListener(nullptr);
    if (auto cert = clone->GetCertificate()) {
      cert->GetSubjectId();
      cert->GetIssuerId();
      cert->GetSubjectCN();
    }
    copy->Put(std::move(clone));
  }
  // The mutex guards only the pointer swap. A reader that took the old copy keeps it alive until
  // it is done with it.
  std::lock_guard<std::mutex> guard(published_mutex_);
  published_ = std::move(copy);
}

// The signer must be valid and have a certificate. The signature values of every entry whose
// issuer equals the target's id are gathered and handed to the target's Revoke.
bool FolderACL::RevokeAuthority(AuthorityACLEntry& signer, AuthorityACLEntry& target, int64_t time) {
  if (signer.GetState() != AccessListEntry::kValid || !signer.GetCertificate()) return false;
  std::vector<Vector<uint8_t>> signatures;
  Vector<uint8_t> target_id = target.GetId();
  for (const auto& [key, entry] : table_.entries())
    if (entry->GetIssuer().size() == target_id.size() &&
        memcmp(entry->GetIssuer().begin(), target_id.begin(), size_t(target_id.size())) == 0)
      signatures.push_back(entry->GetSignatureValue());
  return target.Revoke(*signer.GetCertificate(), std::move(signatures), time);
}

// Both entries must be valid. The signatures come from the file-signature source for the target's
// user since the target's own time. With no source set, Revoke gets an empty list.
bool FolderACL::RevokeWrite(AuthorityACLEntry& signer, WriteACLEntry& target, int64_t time) {
  if (signer.GetState() != AccessListEntry::kValid || target.GetState() != AccessListEntry::kValid ||
      !signer.GetCertificate())
    return false;
  std::vector<Vector<uint8_t>> signatures;
  if (file_signatures_) signatures = file_signatures_(target.GetUserId(), target.GetTime());
  return target.Revoke(*signer.GetCertificate(), std::move(signatures), time);
}

const AccessListEntry* FolderACL::FindAccessEntry(const Vector<uint8_t>& user) const { return table_.FindAccess(user); }

const AccessListEntry* FolderACL::FindAuthorityEntry(const Vector<uint8_t>& id) const {
  return table_.FindAuthority(id);
}

const AccessListEntry* FolderACL::FindValidAuthorityEntryForUser(const Vector<uint8_t>& user) const {
  return table_.FindValidAuthorityForUser(user);
}

const AccessListEntry* FolderACL::FindValidWriteEntryForUser(const Vector<uint8_t>& user) const {
  return table_.FindValidWriteForUser(user);
}

// Returns a raw pointer into the table, which the next replacing or removing change can release.
// Use GetEntry to keep the entry.
BaseACLEntry* FolderACL::FindLatestEntryForUser(const Vector<uint8_t>& user) const {
  return table_.FindLatestForUser(user);
}

std::shared_ptr<BaseACLEntry> FolderACL::GetEntry(const Vector<uint8_t>& id) const {
  auto it = table_.entries().find(ACLTable::Key(id));
  return it == table_.entries().end() ? nullptr : it->second;
}

bool FolderACL::CheckAccessNotRevoked(const X509SyncCertificate& cert) const {
  return table_.CheckAccessNotRevoked(cert);
}

// Only an access entry in state kValid counts.
bool FolderACL::HasValidAccess(const Vector<uint8_t>& user_id) const {
  AccessACLEntry* access = table_.FindAccess(user_id);
  return access && access->GetState() == AccessListEntry::kValid;
}

// The entry class is chosen by "type" in "main" (0 when absent). Any value other than the three
// kinds gives null.
std::shared_ptr<BaseACLEntry> FolderACL::BuildEntry(const BencEntity& dict, bool recompute_hash) const {
  unsigned tag = table_.short_id();
  const BencEntity* main = dict.is_dict() ? dict.find("main") : nullptr;
  if (!main || !main->is_dict()) return nullptr;
  std::shared_ptr<BaseACLEntry> entry;
  switch (main->get_int("type", 0)) {
    case AccessListEntry::kAuthority: entry = std::make_shared<AuthorityACLEntry>(dict, recompute_hash); break;
    case AccessListEntry::kWrite: entry = std::make_shared<WriteACLEntry>(dict, recompute_hash); break;
    case AccessListEntry::kAccess: entry = std::make_shared<AccessACLEntry>(dict, recompute_hash); break;
    default: log_info(kLogACL, "ACL[%04X]: BuildEntry failed - invalid type", tag); return nullptr;
  }
  // A stored entry without its hash loads in state 0 and is left out too.
  if (entry->GetState() == AccessListEntry::kInvalid) {
    log_info(kLogACL, "ACL[%04X]: BuildEntry failed - entry not valid", tag);
    return nullptr;
  }
  entry->SetFolderShortId(table_.short_id());
  return entry;
}

bool FolderACL::VerifyEntrySignature(const BaseACLEntry& entry) const { return table_.VerifyEntrySignature(entry); }

// Removed entries are detached and appended to removed without clearing it. The hash is recomputed
// only when something left.
bool FolderACL::Verify(std::vector<std::shared_ptr<BaseACLEntry>>* removed) {
  std::vector<std::shared_ptr<BaseACLEntry>> out;
  bool ok = table_.Verify(&out);
  for (auto& entry : out) entry->SetListener(nullptr);
  if (!out.empty()) UpdateHash();
  if (removed) removed->insert(removed->end(), out.begin(), out.end());
  return ok;
}

// The pointer is copied under the lock and the check runs outside it. A Publish never waits for a
// chain check, and the copy being read stays alive.
bool FolderACL::CheckCertificatesChain(const CertificateChain& chain) const {
  std::shared_ptr<const ACLTable> published;
  {
    std::lock_guard<std::mutex> guard(published_mutex_);
    published = published_;
  }
  return published && published->CheckCertificatesChain(chain);
}

// Three checks run in order. The user needs an access entry whose identity has a file public key.
// The 64-byte ed25519 signature must verify over SignedFormBytes(file, false, key). Some write
// entry must accept the file.
bool FolderACL::VerifyFileSignature(const SignableEntry& file, const FolderKey& key) const {
  unsigned tag = table_.short_id();
  Vector<uint8_t> user = user_of(file);
  AccessACLEntry* access = table_.FindAccess(user);
  if (!access || !access->GetIdentity() || !access->GetIdentity()->GetFilePublicKey()) {
    log_info(kLogACL, "ACL[%04X]: VerifyFileSignature: failed to find access entry for user %B", tag, &user);
    return false;
  }
  CharBuffer bytes = SignedFormBytes(file, false, key);
  if (!access->GetIdentity()->GetFilePublicKey()->Verify(reinterpret_cast<const uint8_t*>(bytes.begin()),
                                                         size_t(bytes.size()), file.GetSignature(), 64)) {
    log_info(kLogACL, "ACL[%04X]: VerifyFileSignature: failed to verify ed25519 signature, user: %B", tag, &user);
    return false;
  }
  if (HasValidWriteForFile(file)) return true;
  log_info(kLogACL, "ACL[%04X]: VerifyFileSignature: failed to find valid WriteACLEntry, user: %B", tag, &user);
  return false;
}

// Scans every write entry of this user. Any one whose CheckFileEntry accepts the file is enough.
bool FolderACL::HasValidWriteForFile(const SignableEntry& file) const {
  Vector<uint8_t> user = user_of(file);
  for (const auto& [key, entry] : table_.entries()) {
    if (entry->GetType() != AccessListEntry::kWrite) continue;
    const Vector<uint8_t>& entry_user = static_cast<WriteACLEntry&>(*entry).GetUserId();
    if (entry_user.size() == user.size() && memcmp(entry_user.begin(), user.begin(), size_t(user.size())) == 0 &&
        static_cast<WriteACLEntry&>(*entry).CheckFileEntry(file))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Exchange

void FolderACL::GetNodes(BencEntity& list) const {
  // Each entry goes out as {"id", "hash"} only, so the peer can tell which entries differ without
  // receiving them.
  if (!list.is_list()) list.init_list();
  for (const auto& [key, entry] : table_.entries()) {
    BencEntity* node = list.list_append_dict();
    node->set_bytes("id", entry->GetId());
    node->set_bytes("hash", entry->GetHash());
  }
}

// Peer ids that are missing here, or whose hash is absent or differs, go into wanted. Local
// entries the peer did not name go into to_send. Example: local A(h1), B(h2) against peer A(h1),
// C(h3) gives wanted [C] and to_send [B]. A peer A(h9) would also put A in wanted; ProcessEntries
// decides which side is newer.
void FolderACL::CompareNodes(const BencEntity& nodes, std::vector<Vector<uint8_t>>& wanted, BencEntity& to_send) const {
  if (!to_send.is_list()) to_send.init_list();
  std::set<std::string> seen;
  if (nodes.is_list()) {
    for (int64_t i = 0; i < nodes.list_size(); i++) {
      // Only dictionaries with a byte-string id are nodes; anything else a
      // peer sends is not read as one.
      const BencEntity* node = nodes.list_at(i);
      const BencEntity* id = node && node->is_dict() ? node->find("id") : nullptr;
      if (!id || !id->is_string()) continue;
      size_t n = 0;
      const char* bytes = id->get_bytes(&n);
      // The raw id bytes are already in the table's key form. An id the peer repeats is asked for
      // once per occurrence.
      std::string key(bytes, n);
      seen.insert(key);
      const BencEntity* hash = node->find("hash");
      size_t hash_length = 0;
      const char* hash_bytes = hash && hash->is_string() ? hash->get_bytes(&hash_length) : nullptr;
      auto it = table_.entries().find(key);
      bool differs = it == table_.entries().end() || !hash_bytes ||
                     int64_t(hash_length) != it->second->GetHash().size() ||
                     memcmp(hash_bytes, it->second->GetHash().begin(), hash_length) != 0;
      if (differs) {
        Vector<uint8_t> v;
        v.append(reinterpret_cast<const uint8_t*>(bytes), int64_t(n));
        wanted.push_back(std::move(v));
      }
    }
  }
  for (const auto& [key, entry] : table_.entries()) {
    if (seen.count(key)) continue;
    BencEntity item;
    entry->Serialize(item, true);
    to_send.list_append(item);
  }
}

// An id that is not a string or not in the table asserts and stops. out then keeps only what was
// appended before it.
void FolderACL::GetEntries(const BencEntity& ids, BencEntity& out) const {
  if (!out.is_list()) out.init_list();
  if (!ids.is_list()) return;
  for (int64_t i = 0; i < ids.list_size(); i++) {
    const BencEntity* id = ids.list_at(i);
    size_t n = 0;
    const char* bytes = id && id->is_string() ? id->get_bytes(&n) : nullptr;
    auto it = bytes ? table_.entries().find(std::string(bytes, n)) : table_.entries().end();
    if (it == table_.entries().end()) {
      qv_assert(false);
      return;
    }
    BencEntity item;
    it->second->Serialize(item, true);
    out.list_append(item);
  }
}

// Builds every element, sorts each against the local entry with the same id, verifies all
// candidates together on a trial table, moves in those the trial kept, then verifies the real
// table. Returns false on bad input or either failed verify, even when some candidates went in.
bool FolderACL::ProcessEntries(const BencEntity& entries, bool requester, BencEntity& newer) {
  unsigned tag = table_.short_id();
  if (!newer.is_list()) newer.init_list();
  if (!entries.is_list()) return false;
  // One element that is not a dictionary, or that builds no entry, refuses
  // the whole batch before anything changes.
  std::vector<std::shared_ptr<BaseACLEntry>> built;
  for (int64_t i = 0; i < entries.list_size(); i++) {
    const BencEntity* item = entries.list_at(i);
    std::shared_ptr<BaseACLEntry> entry = item && item->is_dict() ? BuildEntry(*item, true) : nullptr;
    if (!entry) return false;
    built.push_back(std::move(entry));
  }

  std::vector<std::shared_ptr<BaseACLEntry>> candidates;
  for (std::shared_ptr<BaseACLEntry>& remote : built) {
    remote->SetFolderShortId(table_.short_id());
    log_debug(kLogACL, "ACL[%04X]: ProcessEntries - processing remote entry:", tag);
    remote->Dump();
    // A remote entry is dropped when the local one has another type, or is a revoked write or
    // authority entry. It is also dropped when the local one is newer, which is then sent back in
    // newer. Otherwise it replaces the local entry.
    BaseACLEntry* local = table_.Find(remote->GetId());
    if (!local) {
      candidates.push_back(remote);
    } else if (local->GetType() != remote->GetType()) {
      log_debug(kLogACL, "ACL[%04X]: ProcessEntries - existing local entry has different type: %d, rejecting remote",
                tag, local->GetType());
    } else if (local->IsNewerThan(*remote)) {
      log_debug(kLogACL, "ACL[%04X]: ProcessEntries - got older entry, will send newer version to remote%s", tag,
                requester ? "" : " (answering side)");
      BencEntity item;
      local->Serialize(item, true);
      newer.list_append(item);
    } else if (local->GetType() != AccessListEntry::kAccess && local->GetState() == AccessListEntry::kRevoked) {
      log_debug(kLogACL, "ACL[%04X]: ProcessEntries - local entry of type %d is already revoked, rejecting remote", tag,
                local->GetType());
    } else {
      candidates.push_back(remote);
    }
  }

  // Trial on a copy of the table (the same entries) with the candidates in.
  ACLTable trial(table_.root(), table_.short_id());
  // The trial shares entry objects with table_, so a candidate replaces its local entry only in
  // the trial.
  for (const auto& [key, entry] : table_.entries()) trial.Put(entry);
  for (const auto& candidate : candidates) trial.Put(candidate);
  std::vector<std::shared_ptr<BaseACLEntry>> trial_removed;
  bool trial_ok = trial.Verify(&trial_removed);

  std::set<std::string> changed_users;
  bool any_in = false;
  for (auto& candidate : candidates) {
    bool failed = false;
    // A candidate fails when the trial removed it, compared by pointer; the others still go in.
    for (const auto& removed : trial_removed) failed = failed || removed == candidate;
    Vector<uint8_t> id = candidate->GetId();
    if (failed) {
      log_debug(kLogACL, "ACL[%04X]: ProcessEntries - failed to verify signature of remote entry %B", tag, &id);
      continue;
    }
    if (std::shared_ptr<BaseACLEntry> old = table_.Take(id)) old->SetListener(nullptr);
    Adopt(*candidate);
    changed_users.insert(ACLTable::Key(candidate->GetUserId()));
    table_.Put(candidate);
    any_in = true;
  }

  bool ok = trial_ok;
  if (any_in) {
    std::vector<std::shared_ptr<BaseACLEntry>> removed;
    // Entries already in the table can still be removed once the candidates are in, and their
    // users count as changed.
    bool real_ok = table_.Verify(&removed);
    for (auto& entry : removed) {
      entry->SetListener(nullptr);
      changed_users.insert(ACLTable::Key(entry->GetUserId()));
    }
    UpdateHash();
    ok = trial_ok && real_ok;
  }
  // When no candidate went in, table_, hash_ and the listener are untouched.
  if (!changed_users.empty() && listener_) listener_->OnACLUsersChanged(changed_users);
  DumpEntries();
  return ok;
}
