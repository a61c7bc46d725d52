// User identities: generation, the stored form and the id (see
// UserIdentity.h).
#include "identity/UserIdentity.h"

#include <openssl/crypto.h>

#include "crypto/RsaKey.h"
#include "crypto/ed25519/ED25519Keys.h"
#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"

namespace {

// The bytes of a key value; null for a missing value or one of another
// bencode type (a stored identity must not have its keys read from lists or
// integers).
const uint8_t* key_bytes(const BencEntity& dict, const char* name, size_t* length) {
  // A value counts as a key only when it is a non-empty bencode string; a missing name, another
  // type or zero bytes all give null.
  const BencEntity* value = dict.find(name);
  if (!value || !value->is_string()) return nullptr;
  const char* bytes = value->get_bytes(length);
  return *length > 0 ? reinterpret_cast<const uint8_t*>(bytes) : nullptr;
}

std::shared_ptr<RSAPublicKey> load_public(const BencEntity& dict, const char* name) {
  size_t length = 0;
  const uint8_t* bytes = key_bytes(dict, name, &length);
  if (!bytes) return nullptr;
  // The parsed key is kept only when it validates, so bytes that are not a key read as missing,
  // just like an absent value.
  auto key = std::make_shared<RSAPublicKey>(bytes, length);
  return key->IsValid() ? key : nullptr;
}

std::shared_ptr<RSAPrivateKey> load_private(const BencEntity& dict, const char* name) {
  size_t length = 0;
  const uint8_t* bytes = key_bytes(dict, name, &length);
  if (!bytes) return nullptr;
  auto key = std::make_shared<RSAPrivateKey>(bytes, length);
  return key->IsValid() ? key : nullptr;
}

// Writes one key's stored form under `name`; false when it serialises to
// nothing. Private forms are wiped from the temporary buffer.
bool write_key(BencEntity& dict, const char* name, const ISerializable* key, bool secret) {
  // A null key asserts, then fails the write without touching the dictionary.
  if (!key) {
    qv_assert(key != nullptr);
    return false;
  }
  SerializedBlob blob = key->Serialize();
  bool ok = blob.status == 0 && !blob.bytes.empty();
  if (ok) {
    // The old entry is erased first so the new bytes replace it instead of sitting beside it.
    dict.erase(name);
    dict.set_bytes(name, blob.bytes);
  }
  // The wipe runs whether or not the write succeeded, because a failed serialisation may still
  // have filled the buffer.
  if (secret && !blob.bytes.empty()) OPENSSL_cleanse(blob.bytes.begin(), size_t(blob.bytes.size()));
  return ok;
}

// {"access", "authority", "file"}: the public keys as "public_keys" holds
// them; false when one does not serialise.
bool write_public_keys(BencEntity& keys, const RSAPublicKey* access, const RSAPublicKey* authority,
                       const ED25519PublicKey* file) {
  // The && chain stops at the first key that fails, so the later ones are then not written.
  keys.init_dict();
  return write_key(keys, "access", access, false) && write_key(keys, "authority", authority, false) &&
         write_key(keys, "file", file, false);
}

}  // namespace

UserIdentity::UserIdentity(const char* user_name) {
  RawRsaKey access = RSAPrivateKey::Generate();
  RawRsaKey authority = RSAPrivateKey::Generate();
  auto file = std::make_shared<ED25519PrivateKey>();
  // When generation fails, every key stays null and the name and id stay empty, so IsValid is
  // false.
  if (!access || !authority || !file->IsValid()) {
    qv_assert(false);
    return;
  }
  access_public_ = RSAPublicKey::FromRaw(access.get());
  access_private_ = RSAPrivateKey::FromRaw(access.get());
  authority_public_ = RSAPublicKey::FromRaw(authority.get());
  authority_private_ = RSAPrivateKey::FromRaw(authority.get());
  file_private_ = file;
  file_public_ = file->GetPublicKey();
  // If any derived key is missing, all six are cleared so that no partly built identity remains.
  if (!access_public_ || !access_private_ || !authority_public_ || !authority_private_ || !file_public_) {
    qv_assert(false);
    access_public_ = authority_public_ = nullptr;
    access_private_ = authority_private_ = nullptr;
    file_public_ = nullptr;
    file_private_ = nullptr;
    return;
  }
  name_ = user_name;
  // The id is taken from the public keys only, so the name has no part in it.
  ComputeId();
}

UserIdentity::UserIdentity(const BencEntity& dict) {
  // A failed Load may have set some keys; they are all cleared here. The dictionary is kept in
  // stored_ so that Save(SyncSerializer&) writes it back exactly as it was read.
  if (Load(dict)) return;
  access_public_ = authority_public_ = nullptr;
  access_private_ = authority_private_ = nullptr;
  file_public_ = nullptr;
  file_private_ = nullptr;
  name_.clear();
  id_.clear();
  id_text_.clear();
  if (dict.is_dict()) stored_.copy_from(dict);
}

UserIdentity::~UserIdentity() = default;

bool UserIdentity::Load(const BencEntity& dict) {
  if (!dict.is_dict()) return false;
  const BencEntity* keys = dict.find("public_keys");
  if (!keys || !keys->is_dict()) return false;
  access_public_ = load_public(*keys, "access");
  if (!access_public_) return false;
  authority_public_ = load_public(*keys, "authority");
  if (!authority_public_) return false;
  size_t length = 0;
  const uint8_t* file = key_bytes(*keys, "file", &length);
  // The file key must be exactly 32 bytes; any other length fails the whole load.
  if (!file || length != 32) return false;
  file_public_ = std::make_shared<ED25519PublicKey>(file, length);

  // private_keys is optional, but once present all three keys must load or the whole identity
  // fails.
  if (const BencEntity* secret = dict.find("private_keys")) {
    if (!secret->is_dict()) return false;
    access_private_ = load_private(*secret, "access");
    if (!access_private_) return false;
    authority_private_ = load_private(*secret, "authority");
    if (!authority_private_) return false;
    const uint8_t* seed = key_bytes(*secret, "file", &length);
    if (!seed || length != 32) return false;
    // The seed is copied into a temporary vector for the key's constructor and wiped right after.
    Vector<uint8_t> bytes;
    bytes.append(seed, 32);
    file_private_ = std::make_shared<ED25519PrivateKey>(bytes);
    OPENSSL_cleanse(bytes.begin(), 32);
    if (!file_private_->IsValid()) return false;
  }

  // The name is optional here; without it the name stays as it was, empty for a loaded object, and
  // IsValid is then false.
  const BencEntity* name = dict.find("name");
  if (name && name->is_string()) {
    size_t n = 0;
    const char* text = name->get_bytes(&n);
    name_ = qstring(text, n);
  }
  ComputeId();
  return !id_.empty();
}

// The id is the Keccak-256 digest of the bencoded public_keys dictionary, the same form SavePublic
// stores, so reloading the same keys gives the same id. Its text is base32. If a key fails to
// serialise, both stay empty.
void UserIdentity::ComputeId() {
  id_.clear();
  id_text_.clear();
  BencEntity keys;
  if (!write_public_keys(keys, access_public_.get(), authority_public_.get(), file_public_.get())) return;
  CharBuffer bytes;
  keys.serialize_to(bytes);
  Keccak256Hasher keccak;
  keccak.update(bytes.begin(), size_t(bytes.size()));
  id_.append(keccak.finish(), Keccak256Hasher::kDigestSize);
  id_text_ = base32_encode(id_);
}

bool UserIdentity::IsValid() const {
  return !name_.empty() && access_public_ && authority_public_ && file_public_ && !id_.empty();
}

bool UserIdentity::HasPrivateKeys() const { return access_private_ && authority_private_ && file_private_; }

Vector<uint8_t> UserIdentity::SignWithFileKey(const uint8_t* bytes, size_t length) const {
  if (!file_private_) return Vector<uint8_t>();
  return file_private_->Sign(bytes, length);
}

bool UserIdentity::SavePublic(BencEntity& dict) const {
  // Only "name" and "public_keys" are replaced; any other entries of the dictionary stay. The keys
  // are inserted even when one failed, and false reports it.
  if (!dict.is_dict()) dict.init_dict();
  dict.erase("name");
  dict.set_string("name", name_.c_str(), int64_t(name_.size()));
  dict.erase("public_keys");
  BencEntity keys;
  bool ok = write_public_keys(keys, access_public_.get(), authority_public_.get(), file_public_.get());
  dict.insert("public_keys", keys);
  return ok;
}

bool UserIdentity::Save(BencEntity& dict) const {
  if (!SavePublic(dict)) return false;
  // An identity holding only public keys saves successfully without private_keys.
  if (!HasPrivateKeys()) return true;
  dict.erase("private_keys");
  BencEntity* keys = dict.set_dict("private_keys");
  return write_key(*keys, "access", access_private_.get(), true) &&
         write_key(*keys, "authority", authority_private_.get(), true) &&
         write_key(*keys, "file", file_private_.get(), true);
}

bool UserIdentity::Save(SyncSerializer& out) const {
  // A dictionary kept from a failed load takes precedence and is written out unchanged.
  if (stored_.is_dict()) {
    out.WriteEntity(stored_);
    return true;
  }
  if (!IsValid()) return false;
  BencEntity dict;
  dict.init_dict();
  if (!Save(dict)) return false;
  out.WriteEntity(dict);
  return true;
}
