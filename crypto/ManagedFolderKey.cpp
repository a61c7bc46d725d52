// Managed folder keys: certificates, share id, saved form, and what the
// identity and the access list decide (see ManagedFolderKey.h).
#include "crypto/ManagedFolderKey.h"

#include <algorithm>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"

namespace {

// The certificate saved under `name`, or null when missing or not valid (the
// certificate logs its own decoding failure).
std::shared_ptr<X509SyncCertificate> load_certificate(const BencEntity& dict, const char* name) {
  const BencEntity* value = dict.find(name);
  size_t length = 0;
  // Only a non-empty byte string is decoded; any other value counts as missing.
  const char* bytes = value && value->is_string() ? value->get_bytes(&length) : nullptr;
  if (!bytes || length == 0) return nullptr;
  auto cert = std::make_shared<X509SyncCertificate>(reinterpret_cast<const uint8_t*>(bytes), length);
  return cert->IsValid() ? cert : nullptr;
}

bool same(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  // Two empty vectors are equal; memcmp is skipped for them.
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.begin(), b.begin(), size_t(a.size())) == 0);
}

// Authority paths follow issuer ids the list's entries name; no real
// delegation is deeper than this.
constexpr int kMaxAuthorityDepth = 32;

}  // namespace

ManagedFolderKey::ManagedFolderKey(std::shared_ptr<FolderKeyIdentity> identity,
                                   std::shared_ptr<X509SyncCertificate> root,
                                   std::shared_ptr<X509SyncCertificate> access)
    : root_(std::move(root)), access_(std::move(access)), identity_(std::move(identity)) {
  // A null root leaves share_id_ empty, which makes IsValid false.
  UpdateShareId();
}

ManagedFolderKey::ManagedFolderKey(std::shared_ptr<X509SyncCertificate> root,
                                   std::shared_ptr<X509SyncCertificate> access)
    : ManagedFolderKey(nullptr, std::move(root), std::move(access)) {}

bool ManagedFolderKey::Load(const BencEntity& dict, std::shared_ptr<FolderKeyIdentity> identity) {
  // Cleared first, so any failed step below leaves the key invalid even if it was loaded before.
  identity_ = nullptr;
  // The certificates are replaced before the identity is checked, so a later failure leaves the
  // new certificates in place.
  if (!LoadCertificates(dict) || !identity) return false;
  // The access certificate must be this identity's, and only the identity's
  // own device (with the private keys) may use the key.
  if (!same(access_->GetSubjectCN(), identity->GetIdBytes())) return false;
  if (!identity->HasPrivateKeys()) return false;
  access_->SetPrivateKey(identity->GetAccessPrivateKey());
  identity_ = std::move(identity);
  return true;
}

bool ManagedFolderKey::LoadCertificates(const BencEntity& dict) {
  if (!dict.is_dict()) return false;
  // Both are decoded before either is stored: a failure leaves the previous certificates and share
  // id untouched.
  std::shared_ptr<X509SyncCertificate> access = load_certificate(dict, "access_cert");
  if (!access) return false;
  std::shared_ptr<X509SyncCertificate> root = load_certificate(dict, "root_cert");
  if (!root) return false;
  access_ = std::move(access);
  root_ = std::move(root);
  UpdateShareId();
  return true;
}

void ManagedFolderKey::SetAccessPrivateKey(const std::shared_ptr<RSAPrivateKey>& key) {
  if (access_) access_->SetPrivateKey(key);
}

bool ManagedFolderKey::IsValid() const {
  return identity_ && identity_->IsValid() && root_ && access_ && root_->IsValid() && access_->IsValid() &&
         !share_id_.empty();
}

Vector<uint8_t> ManagedFolderKey::GetUserId() const { return identity_ ? identity_->GetIdBytes() : Vector<uint8_t>(); }

const AccessListEntry* ManagedFolderKey::FindAccessEntry() const {
  return acl_ && identity_ ? acl_->FindAccessEntry(identity_->GetIdBytes()) : nullptr;
}

const AccessListEntry* ManagedFolderKey::FindWriteEntry() const {
  return acl_ && identity_ ? acl_->FindValidWriteEntryForUser(identity_->GetIdBytes()) : nullptr;
}

const AccessListEntry* ManagedFolderKey::FindAuthorityEntry() const {
  return acl_ && identity_ ? acl_->FindValidAuthorityEntryForUser(identity_->GetIdBytes()) : nullptr;
}

bool ManagedFolderKey::CanWrite() const {
  const AccessListEntry* write = FindWriteEntry();
  // A write entry whose time is still in the future does not yet let this device write.
  return write && write->GetTime() <= seconds_clock();
}

bool ManagedFolderKey::VerifyEntry(const SignableEntry& entry) const {
  // Without an attached list no version is accepted.
  return acl_ && acl_->VerifyFileSignature(entry, *this);
}

bool ManagedFolderKey::SignEntry(SignableEntry& entry, bool update_owner_time) const {
  if (!CanWrite()) return false;
  // The owner time moves before the bytes are taken, so the signature covers the new time.
  if (update_owner_time) entry.UpdateOwnerTime();
  CharBuffer bytes = SignedFormBytes(entry, false, *this);
  Vector<uint8_t> signature =
      identity_->SignWithFileKey(reinterpret_cast<const uint8_t*>(bytes.begin()), size_t(bytes.size()));
  // An identity without a file key answers empty, which fails this length check.
  if (signature.size() != 64) return false;
  entry.SetSignature(signature.begin());
  return true;
}

std::shared_ptr<X509SyncCertificate> ManagedFolderKey::GetAuthorityCertificate() const {
  const AccessListEntry* authority = FindAuthorityEntry();
  if (!authority || authority->GetState() != AccessListEntry::kValid) return nullptr;
  std::shared_ptr<X509SyncCertificate> cert = authority->GetCertificate();
  // A non-null entry implies identity_ was set, as FindAuthorityEntry returns null without it.
  if (cert) cert->SetPrivateKey(identity_->GetAuthorityPrivateKey());
  return cert;
}

void ManagedFolderKey::CollectAuthorityChain(const AccessListEntry* entry,
                                             std::vector<const AccessListEntry*>& out) const {
  // Entries already collected end the branch, so cycles in issuer ids cannot recurse forever.
  if (!entry || !acl_ || std::find(out.begin(), out.end(), entry) != out.end()) return;
  out.push_back(entry);
  CollectAuthorityChain(acl_->FindAuthorityEntry(entry->GetIssuer()), out);
  if (entry->GetType() == AccessListEntry::kAuthority)
    if (std::shared_ptr<X509SyncCertificate> cert = entry->GetCertificate())
      CollectAuthorityChain(acl_->FindAuthorityEntry(cert->GetIssuerId()), out);
}

std::vector<const AccessListEntry*> ManagedFolderKey::GetAuthorityPath(const X509SyncCertificate& cert) const {
  std::vector<const AccessListEntry*> path;
  if (!acl_ || !root_) return path;
  const X509SyncCertificate* current = &cert;
  // Keeps the current certificate alive while `current` points into it.
  std::shared_ptr<X509SyncCertificate> holder;
  const AccessListEntry* entry = acl_->FindAuthorityEntry(cert.GetIssuerId());
  // At most 33 entries are collected: the loop runs 33 times and each adds one.
  for (int depth = 0; depth <= kMaxAuthorityDepth; depth++) {
    // Stops once a certificate with the root's subject is reached; its entry, added in the
    // iteration before, stays on the path.
    if (same(current->GetSubjectId(), root_->GetSubjectId()) || !entry) return path;
    path.push_back(entry);
    holder = entry->GetCertificate();
    if (!holder) return path;
    current = holder.get();
    entry = acl_->FindAuthorityEntry(current->GetIssuerId());
  }
  return path;
}

std::shared_ptr<SyncSecret> ManagedFolderKey::GetSecret() const {
  qv_assert(false);
  return nullptr;
}

bool ManagedFolderKey::Save(BencEntity& dict) const {
  if (!root_ || !access_) return false;
  SerializedBlob access = access_->Serialize();
  SerializedBlob root = root_->Serialize();
  if (access.status != 0 || access.bytes.empty() || root.status != 0 || root.bytes.empty()) return false;
  // Both blobs were checked above, so a failure writes nothing; each name is erased before it is
  // written again.
  dict.erase("access_cert");
  dict.set_bytes("access_cert", access.bytes);
  dict.erase("root_cert");
  dict.set_bytes("root_cert", root.bytes);
  return true;
}

Vector<uint8_t> ManagedFolderKey::GetReadOnlyId() const {
  if (!root_) return Vector<uint8_t>();
  return *root_->GetFingerprint();
}

CertificateChain ManagedFolderKey::GetCertificateChain() const {
  CertificateChain chain;
  if (!root_) return chain;
  chain.push_back(root_);
  if (!access_) return chain;
  // The path runs upwards and ends at the root's own entry; the chain runs
  // from the root down and names the root once.
  std::vector<const AccessListEntry*> path = GetAuthorityPath(*access_);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    std::shared_ptr<X509SyncCertificate> cert = (*it)->GetCertificate();
    // Example: access issued by A, A by the root's entry R: path [A, R] reversed is [R, A]; R has
    // the root's subject and is skipped, giving root then A.
    if (cert && !same(cert->GetSubjectId(), root_->GetSubjectId())) chain.push_back(cert);
  }
  return chain;
}

void ManagedFolderKey::UpdateShareId() {
  if (!root_) return;
  SerializedBlob der = root_->Serialize();
  // A root that fails to serialise keeps whatever share id was computed before.
  if (der.status != 0) return;
  Keccak256Hasher keccak;
  keccak.update(der.bytes.begin(), size_t(der.bytes.size()));
  share_id_.clear();
  share_id_.append(keccak.finish(), Keccak256Hasher::kDigestSize);
}
