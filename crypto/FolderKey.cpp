// Unmanaged folder keys: a folder key text behind the folder key interface
// (see FolderKey.h).
#include "crypto/FolderKey.h"

#include "foundation/bencoding.h"

UnmanagedFolderKey::UnmanagedFolderKey(const char* text) : secret_(SyncSecret::Parse(text)) {}

UnmanagedFolderKey::UnmanagedFolderKey(const BencEntity& dict) {
  const BencEntity* text = dict.is_dict() ? dict.find("secret") : nullptr;
  if (!text || !text->is_string()) return;
  size_t length = 0;
  const char* bytes = text->get_bytes(&length);
  secret_ = SyncSecret::Parse(qstring(bytes, length).c_str());
  if (!secret_) return;
  uint32_t type = secret_->GetType();
  const BencEntity* pub = dict.find("pub_key");
  if (pub && pub->is_string() && (type == kSecretReadOnly || type == kSecretEncrypted)) {
    size_t n = 0;
    const char* key = pub->get_bytes(&n);
    // Accepted only when it matches the key's own bytes.
    if (n > 0) secret_->SetPublicKey(reinterpret_cast<const uint8_t*>(key), n);
  }
}

Vector<uint8_t> UnmanagedFolderKey::GetShareId() const {
  return secret_ ? secret_->GetShareId() : Vector<uint8_t>();
}

bool UnmanagedFolderKey::Save(BencEntity& dict) const {
  if (!secret_) return true;
  qstring text = secret_->GetText();
  dict.erase("secret");
  dict.set_string("secret", text.c_str(), int64_t(text.size()));
  uint32_t type = secret_->GetType();
  if (type == kSecretReadOnly || type == kSecretEncrypted) {
    Vector<uint8_t> pub = secret_->GetPublicKey();
    if (!pub.empty()) {
      dict.erase("pub_key");
      dict.set_bytes("pub_key", pub);
    }
  }
  return true;
}

std::shared_ptr<FolderKey> CreateUnmanagedFolderKey(const char* text) {
  auto key = std::make_shared<UnmanagedFolderKey>(text);
  if (!key->IsValid()) return nullptr;
  return key;
}
