// Connection keys over folder keys (see FolderEncryptionKey.h).
#include "crypto/FolderEncryptionKey.h"

#include "crypto/FolderKeyRegistry.h"
#include "foundation/strfmt.h"

namespace {

// Null for a missing key and for every kind but unmanaged, so managed keys yield an empty SRP
// password and take the share-id tag.
std::shared_ptr<SyncSecret> unmanaged_secret(const std::shared_ptr<FolderKey>& key) {
  if (!key || key->GetKind() != FolderKey::kUnmanaged) return nullptr;
  return key->GetSecret();
}

}  // namespace

qstring FolderEncryptionKey::GetKeyText() const {
  if (!folder_key_) return qstring("undefined");
  std::shared_ptr<SyncSecret> secret = unmanaged_secret(folder_key_);
  if (secret) return SyncSecret::GetShortId(*secret);
  Vector<uint8_t> id = folder_key_->GetShareId();
  // The tag is the last two share-id bytes in hex: an id ending 0x0A 0xFF gives "0AFF".
  if (id.size() < 2) return qstring("undefined");
  return string_fmt("%02X%02X", unsigned(id[id.size() - 2]), unsigned(id[id.size() - 1]));
}

Vector<uint8_t> FolderEncryptionKey::GetSrpPassword() const {
  std::shared_ptr<SyncSecret> secret = unmanaged_secret(folder_key_);
  if (!secret) return Vector<uint8_t>();
  // Types 0 and 1 both take the read-access key; only type 4 takes the share key.
  return type_ == kConnectionEncrypted ? secret->GetShareKey() : secret->GetReadAccessKey();
}

Vector<uint8_t> FolderEncryptionKey::GetShareId() const {
  return folder_key_ ? folder_key_->GetShareId() : Vector<uint8_t>();
}

bool FolderEncryptionKey::IsEncryptedKey() const {
  std::shared_ptr<SyncSecret> secret = unmanaged_secret(folder_key_);
  return secret && secret->GetType() == kSecretEncrypted;
}

void FolderEncryptionKey::SetType(uint32_t peer_type) {
  // Peer type 4 gives 4. Peer type 1 gives 4 when this side's secret is of the encrypted kind,
  // else 1. Any other peer type, 0 included, follows the same rule as 1.
  type_ = (peer_type == kConnectionEncrypted || IsEncryptedKey()) ? kConnectionEncrypted : kConnectionReaders;
}

std::shared_ptr<FolderEncryptionKey> FolderEncryptionKey::FindByShareId(const uint8_t* id, size_t length,
                                                                        uint32_t peer_type) {
  std::shared_ptr<FolderKey> folder = folder_key_registry::FindByShareId(id, length);
  if (!folder) return nullptr;
  // Made as type 1 and then corrected by SetType, so the peer's type and this side's own secret
  // both count.
  auto key = std::make_shared<FolderEncryptionKey>(folder, kConnectionReaders);
  key->SetType(peer_type);
  return key;
}
