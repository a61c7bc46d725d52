// Managed folder keys: certificates, share id and saved form (see
// ManagedFolderKey.h).
#include "crypto/ManagedFolderKey.h"

#include "foundation/bencoding.h"
#include "foundation/hashes.h"

namespace {

// The certificate saved under `name`, or null when missing or not valid (the
// certificate logs its own decoding failure).
std::shared_ptr<X509SyncCertificate> load_certificate(const BencEntity& dict, const char* name) {
  const BencEntity* value = dict.find(name);
  size_t length = 0;
  const char* bytes = value && value->is_string() ? value->get_bytes(&length) : nullptr;
  if (!bytes || length == 0) return nullptr;
  auto cert =
      std::make_shared<X509SyncCertificate>(reinterpret_cast<const uint8_t*>(bytes), length);
  return cert->IsValid() ? cert : nullptr;
}

}  // namespace

ManagedFolderKey::ManagedFolderKey(std::shared_ptr<X509SyncCertificate> root,
                                   std::shared_ptr<X509SyncCertificate> access)
    : root_(std::move(root)), access_(std::move(access)) {
  UpdateShareId();
}

bool ManagedFolderKey::Load(const BencEntity& dict) {
  if (!dict.is_dict()) return false;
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
  return root_ && access_ && root_->IsValid() && access_->IsValid() && !share_id_.empty();
}

std::shared_ptr<SyncSecret> ManagedFolderKey::GetSecret() const {
  qv_assert(false);
  return nullptr;
}

bool ManagedFolderKey::Save(BencEntity& dict) const {
  if (!root_ || !access_) return false;
  SerializedBlob access = access_->Serialize();
  SerializedBlob root = root_->Serialize();
  if (access.status != 0 || access.bytes.empty() || root.status != 0 || root.bytes.empty())
    return false;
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
  if (root_) chain.push_back(root_);
  return chain;
}

void ManagedFolderKey::UpdateShareId() {
  if (!root_) return;
  SerializedBlob der = root_->Serialize();
  if (der.status != 0) return;
  Keccak256Hasher keccak;
  keccak.update(der.bytes.begin(), size_t(der.bytes.size()));
  share_id_.clear();
  share_id_.append(keccak.finish(), Keccak256Hasher::kDigestSize);
}
