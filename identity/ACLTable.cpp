// The access list's table and the checks that read it (see ACLTable.h).
#include "identity/ACLTable.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "foundation/qvlog.h"

namespace {

// OpenSSL's purpose "S/MIME signing": authority certificates sign entries.
constexpr int kEntrySigningPurpose = 4;

bool same(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.begin(), b.begin(), size_t(a.size())) == 0);
}

}  // namespace

ACLTable::ACLTable(std::shared_ptr<X509SyncCertificate> root, uint16_t short_id)
    : root_(std::move(root)), short_id_(short_id) {
  // Without a root, root_id_ stays empty and VerifyEntrySignature refuses every entry.
  if (root_) root_id_ = root_->GetSubjectId();
}

std::string ACLTable::Key(const Vector<uint8_t>& id) {
  // The raw id bytes become the map key, so ids that differ only after a zero byte stay distinct.
  return std::string(reinterpret_cast<const char*>(id.begin()), size_t(id.size()));
}

void ACLTable::set_short_id(uint16_t id) {
  short_id_ = id;
  // Passed to every entry so their log lines carry the same tag.
  for (auto& [key, entry] : entries_) entry->SetFolderShortId(id);
}

BaseACLEntry* ACLTable::Find(const Vector<uint8_t>& id) const {
  auto it = entries_.find(Key(id));
  return it == entries_.end() ? nullptr : it->second.get();
}

AuthorityACLEntry* ACLTable::FindAuthority(const Vector<uint8_t>& id) const {
  BaseACLEntry* entry = Find(id);
  // A matching id of another kind is treated as not found.
  return entry && entry->GetType() == AccessListEntry::kAuthority ? static_cast<AuthorityACLEntry*>(entry) : nullptr;
}

AccessACLEntry* ACLTable::FindAccess(const Vector<uint8_t>& user) const {
  BaseACLEntry* entry = Find(user);
  return entry && entry->GetType() == AccessListEntry::kAccess ? static_cast<AccessACLEntry*>(entry) : nullptr;
}

AuthorityACLEntry* ACLTable::FindValidAuthorityForUser(const Vector<uint8_t>& user) const {
  // Returns the first valid match in key order; revoked or invalid authority entries of the user
  // are skipped.
  for (const auto& [key, entry] : entries_)
    if (entry->GetType() == AccessListEntry::kAuthority && entry->GetState() == AccessListEntry::kValid &&
        same(entry->GetUserId(), user))
      return static_cast<AuthorityACLEntry*>(entry.get());
  return nullptr;
}

WriteACLEntry* ACLTable::FindValidWriteForUser(const Vector<uint8_t>& user) const {
  for (const auto& [key, entry] : entries_)
    if (entry->GetType() == AccessListEntry::kWrite && entry->GetState() == AccessListEntry::kValid &&
        same(entry->GetUserId(), user))
      return static_cast<WriteACLEntry*>(entry.get());
  return nullptr;
}

BaseACLEntry* ACLTable::FindLatestForUser(const Vector<uint8_t>& user) const {
  BaseACLEntry* latest = nullptr;
  for (const auto& [key, entry] : entries_)
    if (same(entry->GetUserId(), user) && (!latest || entry->GetTime() > latest->GetTime())) latest = entry.get();
  return latest;
}

void ACLTable::Put(std::shared_ptr<BaseACLEntry> entry) {
  std::string key = Key(entry->GetId());
  // An entry with the same id replaces the stored one.
  entries_[key] = std::move(entry);
}

std::shared_ptr<BaseACLEntry> ACLTable::Take(const Vector<uint8_t>& id) {
  auto it = entries_.find(Key(id));
  if (it == entries_.end()) return nullptr;
  // The entry is handed back, not destroyed, so the caller may keep or report it.
  std::shared_ptr<BaseACLEntry> entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

bool ACLTable::VerifyAuthorityChain(const AuthorityACLEntry& entry) const {
  unsigned tag = short_id_;
  // Walks from the entry's certificate up through issuer authority entries, collecting their
  // certificates until one is issued by the root, then reverses the list so the root comes first.
  // Example: entry issued by A, A issued by the root: depth 0 pushes A's certificate, depth 1 sees
  // the root issuer and pushes the root, giving [root, A]; the entry's own certificate is verified
  // against it.
  std::shared_ptr<X509SyncCertificate> current = entry.GetCertificate();
  CertificateChain chain;
  // Issuer ids come from peers: a cycle among their authority entries, or a
  // walk deeper than any real delegation, ends in failure.
  for (int depth = 0; depth <= kMaxIssuerDepth && current; depth++) {
    if (same(current->GetIssuerId(), root_id_)) {
      chain.push_back(root_);
      std::reverse(chain.begin(), chain.end());
      int error = 0;
      if (!entry.GetCertificate()->VerifyChain(chain, kEntrySigningPurpose, &error)) {
        log_info(kLogACL, "ACL[%04X]: VerifyEntrySignature: failed to verify chain for authority entry", tag);
        return false;
      }
      return true;
    }
    AuthorityACLEntry* issuer = FindAuthority(current->GetIssuerId());
    if (!issuer) {
      log_info(kLogACL,
               "ACL[%04X]: VerifyEntrySignature: failed to find intermediate entry to verify chain for "
               "authority entry",
               tag);
      return false;
    }
    current = issuer->GetCertificate();
    chain.push_back(current);
  }
  log_info(kLogACL, "ACL[%04X]: VerifyEntrySignature: the issuers of an authority entry do not reach the root", tag);
  return false;
}

bool ACLTable::VerifyEntrySignature(const BaseACLEntry& entry) const {
  // With no root there is no anchor, and every entry fails.
  if (!root_) return false;
  // An authority entry must first have a certificate chain that reaches the root before its own
  // signature is checked.
  if (entry.GetType() == AccessListEntry::kAuthority) {
    const auto& authority = static_cast<const AuthorityACLEntry&>(entry);
    if (!authority.GetCertificate() || !VerifyAuthorityChain(authority)) return false;
  }
  AuthorityACLEntry* issuer = FindAuthority(entry.GetIssuer());
  // For root-issued entries the root's authority entry is used when present, so its surviving list
  // applies; otherwise the root certificate verifies directly.
  if (same(entry.GetIssuer(), root_id_)) return issuer ? issuer->VerifyEntry(entry) : entry.VerifySignature(*root_);
  if (issuer) return issuer->VerifyEntry(entry);
  log_info(kLogACL, "ACL[%04X]: VerifyEntrySignature: intermediate authority entry not found", unsigned(short_id_));
  return false;
}

int ACLTable::SignerDepth(const BaseACLEntry& entry) const {
  int depth = 0;
  const BaseACLEntry* current = &entry;
  // Counts issuer hops until an issuer is missing or signs itself; the cap ends a cycle. Example:
  // a self-signed root entry has depth 0, an entry it signed 1, one signed by that 2.
  while (depth <= kMaxIssuerDepth) {
    const AuthorityACLEntry* signer = FindAuthority(current->GetIssuer());
    if (!signer || signer == current) break;
    current = signer;
    depth++;
  }
  return depth;
}

bool ACLTable::Verify(std::vector<std::shared_ptr<BaseACLEntry>>* removed) {
  // Issuers first, so that an issuer that fails has left the table before
  // the entries it signed are checked.
  std::vector<std::pair<int, std::shared_ptr<BaseACLEntry>>> order;
  // The order holds shared pointers, so entries taken from the table below stay alive until the
  // loop ends.
  order.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) order.emplace_back(SignerDepth(*entry), entry);
  // stable_sort keeps map order among entries of equal depth, so the removal order repeats from
  // run to run.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool ok = true;
  for (const auto& [depth, entry] : order) {
    if (VerifyEntrySignature(*entry)) continue;
    Vector<uint8_t> id = entry->GetId();
    log_info(kLogACL, "ACL[%04X]: Verify - failed, entry will be removed: %B", unsigned(short_id_), &id);
    entry->Dump();
    if (removed) removed->push_back(entry);
    // Removing a failed issuer makes its lookups fail for the deeper entries it signed, which then
    // fail in turn.
    Take(id);
    ok = false;
  }
  return ok;
}

bool ACLTable::CheckAccessNotRevoked(const X509SyncCertificate& cert) const {
  // Looked up by the certificate's common name; no access entry at all counts as not revoked.
  AccessACLEntry* access = FindAccess(cert.GetSubjectCN());
  return !(access && access->GetState() == AccessListEntry::kRevoked);
}

bool ACLTable::CheckCertificatesChain(const CertificateChain& chain) const {
  unsigned tag = short_id_;
  // An empty chain or a null last certificate fails at once.
  if (chain.empty() || !chain.back()) {
    qv_assert(!chain.empty());
    return false;
  }
  for (const auto& cert : chain)
    if (!cert || !cert->IsValid()) return false;
  // The first certificate must be issued by the root itself.
  if (!same(chain.front()->GetIssuerId(), root_id_)) return false;
  const X509SyncCertificate& last = *chain.back();
  log_debug(kLogACL, "ACL[%04X]: Checking the certificates chain from user \"%B\"", tag, &last.GetSubjectCN());
  qv_assert(FindAuthority(root_id_) != nullptr);

  int level = 0;
  for (size_t i = 0; i < chain.size(); i++) {
    const X509SyncCertificate& cert = *chain[i];
    bool is_last = i + 1 == chain.size();
    // Intermediate certificates are found by subject id as authority entries; the last one, the
    // user's, by common name, the key of access entries.
    const Vector<uint8_t>& key = is_last ? cert.GetSubjectCN() : cert.GetSubjectId();
    log_debug(kLogACL, "ACL[%04X]: CheckCertificatesChain - ID: \"%B\", IssuerID: \"%B\"", tag, &cert.GetSubjectId(),
              &cert.GetIssuerId());
    BaseACLEntry* found = Find(key);
    if (!found) {
      log_info(kLogACL,
               "ACL[%04X]: The certificate was not found in a folder ACL - level: %d, ID: \"%B\", "
               "IssuerID: \"%B\"",
               tag, level, &cert.GetSubjectId(), &cert.GetIssuerId());
      DumpEntries();
      // A certificate without an entry ends the walk without failing; only the revocation check
      // below still applies.
      break;
    }
    if (found->GetState() == AccessListEntry::kInvalid) {
      qv_assert(false);
      return false;
    }
    AuthorityACLEntry* signer = FindAuthority(found->GetIssuer());
    // A known signer must vouch for the entry, which fails once that signer is revoked and this
    // signature was not kept.
    if (signer && !signer->VerifyEntry(*found)) {
      log_info(kLogACL,
               "ACL[%04X]: Found certificate with appropirate ACL entry that has been singed by a revoked "
               "authority certificate - level: %d, ID: \"%B\", IssuerID: \"%B\"",
               tag, level, &cert.GetSubjectId(), &cert.GetIssuerId());
      Vector<uint8_t> signer_id = signer->GetId();
      log_info(kLogACL, "ACL[%04X]: Certificate signature verifier - ID: \"%B\", IssuerID: \"%B\"", tag, &signer_id,
               &signer->GetIssuer());
      DumpEntries();
      return false;
    }
    // With no signer in the table, the issuer must at least be the subject of some certificate in
    // the chain.
    if (!signer) {
      bool in_chain = std::any_of(chain.begin(), chain.end(),
                                  [&](const auto& c) { return same(c->GetSubjectId(), found->GetIssuer()); });
      if (!in_chain) {
        DumpEntries();
        Vector<uint8_t> found_id = found->GetId();
        log_info(kLogACL,
                 "ACL[%04X]: The ACL entry \"%B\" was signed by unknown Authority ACL Entry \"%B\" which is "
                 "not stored in folder ACL and certificates chain",
                 tag, &found_id, &found->GetIssuer());
        return false;
      }
    }
    level++;
  }
  // Reached after the walk ends or breaks: the user's access entry must not be revoked.
  if (!CheckAccessNotRevoked(last)) {
    log_info(kLogACL, "ACL[%04X]: The access certificate was revoked", tag);
    return false;
  }
  return true;
}

void ACLTable::DumpEntries() const {
  log_info(kLogACL, "ACL[%04X]: Dumping all entries:", unsigned(short_id_));
  for (const auto& [key, entry] : entries_) entry->Dump();
}
